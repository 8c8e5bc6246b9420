import { Button } from '../components/Button';

/** What the window shows before the first status snapshot arrives. */
export function LoadScreens({ error, onRetry }: { error: string | null; onRetry: () => void }) {
  return (
    <div class="qv-app">
      <div class="qv-loading">
        <h1 class="qv-loading-title">Quorvel Nimbrel</h1>
        {error !== null ? (
          <>
            <p class="qv-loading-error" role="alert">
              Couldn’t reach the agent: {error}
            </p>
            <Button variant="secondary" size="small" onClick={onRetry}>
              Try again
            </Button>
          </>
        ) : (
          <p class="qv-loading-note">Loading…</p>
        )}
      </div>
    </div>
  );
}
