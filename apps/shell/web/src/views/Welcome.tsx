import { Button } from '../components/Button';

interface WelcomeProps {
  managed: boolean;
  connecting: boolean;
  awaitingBrowser: boolean;
  onConnect: () => void;
}

export function Welcome({ connecting, onConnect }: WelcomeProps) {
  return (
    <div>
      <h1 data-screen-title tabIndex={-1}>
        Welcome to Quorvel
      </h1>
      <Button variant="primary" disabled={connecting} onClick={onConnect}>
        Connect this device
      </Button>
    </div>
  );
}
