import { Link } from "react-router-dom";

export function NotFoundPage() {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-4">
      <p className="font-mono text-4xl font-bold text-text-muted">404</p>
      <p className="text-[11px] text-text-dim">Page not found</p>
      <Link
        to="/"
        className="rounded-xs bg-amber px-4 py-2 text-[11px] font-semibold text-navy transition-colors hover:bg-amber-light"
      >
        Back to Dashboard
      </Link>
    </div>
  );
}
