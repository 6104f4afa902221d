import { useCallback, useRef, useState } from "react";
import { errorText } from "../lib/friendlyError";
import { useAlive } from "../lib/useAlive";
import { useAuth } from "./AuthSession";

/** What the owner reads when a sign-out failed: still signed in, and why when the keyring said. */
export function signOutFailedText(error: unknown): string {
  const reason = errorText(error);
  const fromKeyring =
    reason.startsWith("Couldn't access platform secure storage") || reason.startsWith("Platform secure storage failure");
  return `Sign-out failed: you are still signed in${fromKeyring ? ` (${reason})` : ""}. Try again.`;
}

export interface SignOut {
  signOut(): void;
  /** A sign-out runs; its button takes no more clicks. */
  signingOut: boolean;
  /** Why the last sign-out from this button failed, until the next one or `dismiss`. */
  failure: string | null;
  dismiss(): void;
}

/**
 * A Sign out button's one path: one sign-out at a time (clicks on a keyring
 * that does not answer once piled up calls that held every place of the
 * local calls), and a failure said on screen, since the owner is still
 * signed in.
 */
export function useSignOut(): SignOut {
  const { logout } = useAuth();
  const [signingOut, setSigningOut] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const running = useRef(false);
  const alive = useAlive();

  const signOut = useCallback(() => {
    if (running.current) return;
    running.current = true;
    setSigningOut(true);
    setFailure(null);
    logout()
      .catch((e) => {
        console.error("Sign-out failed:", errorText(e));
        if (alive.current) setFailure(signOutFailedText(e));
      })
      .finally(() => {
        running.current = false;
        if (alive.current) setSigningOut(false);
      });
  }, [logout, alive]);

  const dismiss = useCallback(() => setFailure(null), []);
  return { signOut, signingOut, failure, dismiss };
}
