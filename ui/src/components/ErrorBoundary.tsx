// Replaces a view that fails while rendering by nothing and logs
// "Error rendering <name>:" with the error.
import { Component, type ReactNode } from "react";

type Props = { name: string; children?: ReactNode };

export class ErrorBoundary extends Component<Props, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown) {
    console.error(`Error rendering ${this.props.name}:`, error);
  }

  render() {
    return this.state.failed ? null : this.props.children;
  }
}
