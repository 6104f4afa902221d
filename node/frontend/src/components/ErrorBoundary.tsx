import { Component, Fragment, type ErrorInfo, type ReactNode } from "react";
import { AlertTriangle, RotateCcw } from "lucide-react";

interface State {
  hasError: boolean;
  error: unknown;
  info: ErrorInfo | null;
  generation: number;
}

/**
 * Catches render errors anywhere below it and shows a recovery view. The
 * whole tree below is taken down with it (holders, polls, the window's side
 * program); "Try again" builds it afresh.
 */
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { hasError: false, error: null, info: null, generation: 0 };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { hasError: true, error };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("Error caught by boundary:", error, info.componentStack);
    this.setState({ info });
  }

  private retry = () => {
    this.setState((s) => ({ hasError: false, error: null, info: null, generation: s.generation + 1 }));
  };

  render() {
    const { hasError, error, info, generation } = this.state;
    if (!hasError) return <Fragment key={generation}>{this.props.children}</Fragment>;

    const stack = info?.componentStack;
    return (
      <div role="alert" className="flex min-h-screen w-full items-center justify-center bg-navy p-4">
        <div className="flex w-full max-w-md flex-col items-center gap-4 text-center">
          <div className="flex h-16 w-16 items-center justify-center rounded-full bg-error/10">
            <AlertTriangle size={32} className="text-error" />
          </div>
          <h1 className="text-xl font-bold text-text">Something went wrong</h1>
          <p className="text-sm text-text-muted">An error occurred rendering this view. Click Try again to recover.</p>
          {error != null && (
            <details className="w-full text-left">
              <summary className="cursor-pointer text-xs text-text-muted hover:text-text">Error details</summary>
              <pre className="mt-2 max-h-40 overflow-auto whitespace-pre-wrap break-all rounded-sm bg-surface p-2 text-[10px] text-text-muted">
                {String(error)}
                {stack ? `\n\nStack:\n${stack}` : ""}
              </pre>
            </details>
          )}
          <button
            type="button"
            onClick={this.retry}
            className="flex w-full items-center justify-center gap-2 rounded-xs bg-amber px-4 py-2 text-sm font-semibold text-navy hover:bg-amber-light"
          >
            <RotateCcw size={16} />
            Try again
          </button>
        </div>
      </div>
    );
  }
}
