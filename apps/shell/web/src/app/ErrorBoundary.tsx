import { Component, Fragment, type ComponentChildren } from 'preact';
import { Button } from '../components/Button';
import { machine } from '../rules/platform';

interface BoundaryProps {
  overview: boolean;
  onGoOverview: () => void;
  children: ComponentChildren;
}

/** Keeps a screen that fails to draw from taking the window with it. */
export class ErrorBoundary extends Component<BoundaryProps, { failed: boolean; attempt: number }> {
  state = { failed: false, attempt: 0 };

  componentDidCatch(error: unknown) {
    console.error('screen failed to render', error, error instanceof Error ? error.stack : undefined);
    this.setState({ failed: true });
  }

  private redraw = () => {
    this.setState((s) => ({ failed: false, attempt: s.attempt + 1 }));
    if (!this.props.overview) this.props.onGoOverview();
  };

  render() {
    if (!this.state.failed) return <Fragment key={this.state.attempt}>{this.props.children}</Fragment>;
    return (
      <div class="qv-fallback" role="alert">
        <h2 class="qv-fallback-title" data-screen-title tabIndex={-1}>
          This screen didn’t load
        </h2>
        <p class="qv-fallback-text">
          Something went wrong drawing this page. Your other screens still work, and nothing about how this {machine} is
          set up has changed.
        </p>
        <Button variant="secondary" size="small" onClick={this.redraw}>
          {this.props.overview ? 'Try again' : 'Go to Overview'}
        </Button>
      </div>
    );
  }
}
