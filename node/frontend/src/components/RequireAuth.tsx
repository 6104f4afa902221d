import type { ReactNode } from "react";
import { Navigate } from "react-router-dom";
import { KEYRING_WAITING, KEYRING_WAITING_HINT, useAuth } from "../state/AuthSession";

export function RequireAuth({ children }: { children: ReactNode }) {
  const { loading, isAuthenticated, keyringWaiting } = useAuth();
  if (loading) {
    return (
      <div className="flex min-h-screen w-full flex-col items-center justify-center gap-2 bg-navy px-4 text-center">
        {keyringWaiting ? (
          <>
            <p role="status" className="text-sm text-text">
              {KEYRING_WAITING}
            </p>
            <p className="text-[12px] text-text-muted">{KEYRING_WAITING_HINT}</p>
          </>
        ) : (
          <p className="text-sm text-text-muted">Loading...</p>
        )}
      </div>
    );
  }
  if (!isAuthenticated) return <Navigate to="/login" replace />;
  return <>{children}</>;
}
