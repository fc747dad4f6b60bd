// Catches a failure while drawing one screen: the sidebar and banners keep working.
import { Component, type ComponentChildren } from 'preact';
import { MACHINE } from '../display';
import { Button } from './button';

interface Props {
  children: ComponentChildren;
  actionLabel: string;
  onAction?: () => void;
}

export class ScreenBoundary extends Component<Props, { failed: boolean; attempt: number }> {
  state = { failed: false, attempt: 0 };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: { componentStack?: string }) {
    console.error('screen failed to render', error, info?.componentStack ?? '');
  }

  private retry = () => {
    // A new key draws the screen again from scratch.
    this.setState((s) => ({ failed: false, attempt: s.attempt + 1 }));
    this.props.onAction?.();
  };

  render() {
    if (this.state.failed) {
      return (
        <div class="kt-fallback" role="alert">
          <h2 data-screen-title tabIndex={-1}>
            This screen didn’t load
          </h2>
          <p>
            Something went wrong drawing this page. Your other screens still work, and nothing about how this {MACHINE} is
            set up has changed.
          </p>
          <Button variant="secondary" size="sm" onClick={this.retry}>
            {this.props.actionLabel}
          </Button>
        </div>
      );
    }
    return <div key={this.state.attempt} class="kt-screen-inner">{this.props.children}</div>;
  }
}
