import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { listen, openUrl, type Unlisten } from "../bridge";
import { commands } from "../lib/commands";
import { setSignedInKey } from "../lib/backendAccess";
import { config_file_path } from "../lib/configPath";
import { errorText, OwnError } from "../lib/friendlyError";
import { getServiceOrigin } from "../lib/serviceOrigin";
import { withTimeout } from "../lib/timeout";
import type { RegisterResponse } from "../lib/types";
import { forgetKnownFigures } from "./knownFigures";
import { forgetRewardAnswers } from "./pollers";

export interface AuthSessionValue {
  isAuthenticated: boolean;
  email: string | null;
  apiKey: string | null;
  loading: boolean;
  /**
   * A sign-in link came while no browser sign-in of this window waited for
   * one, and was dropped; until the owner next signs in or starts one.
   */
  signInLinkDropped: boolean;
  /** Why the last browser sign-in did not complete; until the owner next signs in or starts one. */
  signInError: string | null;
  /** A read of the stored sign-in waits for the owner at the keyring's unlock prompt. */
  keyringWaiting: boolean;
  /**
   * Why the stored sign-in could not be read (the keyring was not unlocked,
   * or did not answer); until it is read or the owner signs in.
   */
  storedSignInError: string | null;
  /** Reads the stored sign-in again (the keyring prompts again while it is locked). */
  readStoredSignIn(): Promise<void>;
  register(email: string, password: string): Promise<RegisterResponse>;
  loginWithPassword(email: string, password: string): Promise<RegisterResponse>;
  loginWithKey(email: string, key: string): Promise<void>;
  loginWithGoogle(): Promise<{ method: "google" }>;
  logout(): Promise<void>;
  updateKey(key: string): Promise<void>;
}

const noop = async () => {};

const ABSENT: AuthSessionValue = {
  isAuthenticated: false,
  email: null,
  apiKey: null,
  loading: true,
  signInLinkDropped: false,
  signInError: null,
  keyringWaiting: false,
  storedSignInError: null,
  readStoredSignIn: noop,
  register: async () => ({ user_id: "", api_key: "" }),
  loginWithPassword: async () => ({ user_id: "", api_key: "" }),
  loginWithKey: noop,
  loginWithGoogle: async () => ({ method: "google" }),
  logout: noop,
  updateKey: noop,
};

const AuthContext = createContext<AuthSessionValue>(ABSENT);

export const useAuth = () => useContext(AuthContext);

/** A start step that never answers must not keep the window on "Loading...". */
export const START_STEP_LIMIT_MS = 15_000;

/** The shell's word that a keyring call now waits for the owner at the unlock prompt. */
export const UNLOCK_PROMPT_EVENT = "keyring-unlock-prompt";

export const KEYRING_WAITING = "Waiting for the keyring to be unlocked…";
export const KEYRING_WAITING_HINT = "Enter the keyring's password in its prompt to sign in with your stored key.";
export const KEYRING_NOT_UNLOCKED = "The keyring was not unlocked, so your stored sign-in was not read.";
export const KEYRING_UNREADABLE = "Your stored sign-in could not be read from the keyring.";

/** What the owner is told about a failed read of the stored sign-in (the store's own text stays in the log). */
function storedReadText(error: unknown): string {
  return /the keyring was not unlocked/.test(errorText(error)) ? KEYRING_NOT_UNLOCKED : KEYRING_UNREADABLE;
}

/**
 * How long a browser sign-in started from this window waits for its link.
 * Only then is a sign-in link taken: any web page can make the system open
 * a zilvane:// link, and without this rule a page could sign the window
 * into an account of its own choosing.
 */
export const BROWSER_SIGN_IN_WINDOW_MS = 10 * 60_000;

const CODE_PATTERN = /^[A-Za-z0-9._-]+$/;

/** Where a sign-in's key could not be kept. */
export type UnsavedIn = "config" | "keyring";

/** What could not take the key, as the owner reads it. */
export function unsavedWhat(where: UnsavedIn): string {
  return where === "config" ? "config.toml could not be written" : "the keyring could not store the key";
}

/**
 * A sign-in that ended without one, because config.toml or the keyring
 * could not take its key. `apiKey` is the key the service gave, for a
 * registration that must still show it once.
 */
export class KeyNotSaved extends OwnError {
  constructor(
    readonly apiKey: string,
    readonly reason: string,
    readonly where: UnsavedIn = "config",
  ) {
    super(`Not signed in: ${unsavedWhat(where)} (${reason}).`);
  }
}

/**
 * Writes a new key and the service origin into config.toml, keeping
 * everything else; the step it returns puts the file's previous key and
 * origin back.
 */
async function updateConfigKey(key: string): Promise<() => Promise<void>> {
  const path = await config_file_path();
  const { url, key: previous } = (await commands.read_config(path)).api;
  await commands.update_config(path, { api: { key, url: getServiceOrigin() } });
  return async () => {
    await commands.update_config(path, { api: { key: previous, url } });
  };
}

async function listenWithin(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), START_STEP_LIMIT_MS);
  try {
    return await listen(event, handler, abort.signal);
  } catch (e) {
    throw abort.signal.aborted ? new Error(`Listening to ${event} timed out`) : e;
  } finally {
    clearTimeout(timer);
  }
}

interface SignedIn {
  isAuthenticated: boolean;
  email: string | null;
  apiKey: string | null;
}

const SIGNED_OUT: SignedIn = { isAuthenticated: false, email: null, apiKey: null };

export function AuthSession({ children }: { children: ReactNode }) {
  const [account, setAccount] = useState<SignedIn>(SIGNED_OUT);
  const accountRef = useRef(account);
  accountRef.current = account;
  const [loading, setLoading] = useState(true);
  const [signInLinkDropped, setSignInLinkDropped] = useState(false);
  const [signInError, setSignInError] = useState<string | null>(null);
  const [keyringWaiting, setKeyringWaiting] = useState(false);
  const [storedSignInError, setStoredSignInError] = useState<string | null>(null);
  // Lifts the start-step limit of the keyring read in flight; null while none is.
  const liftLimit = useRef<(() => void) | null>(null);
  // The read of the stored sign-in in flight, which a second one joins.
  const readingStored = useRef<Promise<void> | null>(null);
  const emailRef = useRef<string | null>(null);
  // When the browser sign-in of this window started; null while none is pending.
  const browserSignInSince = useRef<number | null>(null);

  const signIn = useCallback((apiKey: string, email: string | null) => {
    emailRef.current = email;
    setSignedInKey(apiKey);
    setSignInLinkDropped(false);
    setSignInError(null);
    setStoredSignInError(null);
    setAccount({ isAuthenticated: true, email, apiKey });
  }, []);

  const aliveRef = useRef(true);
  // The key and e-mail the keyring holds sign in; a read that fails says why.
  const readStoredSignIn = useCallback(() => {
    readingStored.current ??= (async () => {
      setStoredSignInError(null);
      try {
        // Under the start-step limit until the keyring says that the read
        // waits for the owner at its unlock prompt.
        const key = await withTimeout(
          commands.get_api_key(),
          START_STEP_LIMIT_MS,
          "Reading the stored key timed out",
          liftLimit,
        );
        const email = await withTimeout(
          commands.get_stored_email(),
          START_STEP_LIMIT_MS,
          "Reading the stored e-mail timed out",
          liftLimit,
        );
        if (aliveRef.current && typeof key === "string" && key !== "") {
          signIn(key, typeof email === "string" && email !== "" ? email : null);
        }
      } catch (e) {
        console.error("Auth init error:", e);
        if (aliveRef.current) setStoredSignInError(storedReadText(e));
      } finally {
        readingStored.current = null;
        if (aliveRef.current) setKeyringWaiting(false);
      }
    })();
    return readingStored.current;
  }, [signIn]);

  // A key the service has given signs in only once config.toml holds it:
  // the daemon and the screens read the file, and a sign-in whose write
  // failed would leave them on the previous account's key. The keyring is
  // written second, so it never names an account the file does not.
  // When the keyring then fails, both are put back as they were, so they
  // still name one account: config.toml is written back first, and the
  // keyring, which may hold the new key without its e-mail, after it.
  const keep = useCallback(
    async (apiKey: string, email: string) => {
      let restoreConfig: () => Promise<void>;
      try {
        restoreConfig = await updateConfigKey(apiKey);
      } catch (e) {
        throw new KeyNotSaved(apiKey, errorText(e) || String(e));
      }
      try {
        await commands.store_api_key(apiKey, email);
      } catch (e) {
        const reason = errorText(e) || String(e);
        const before = accountRef.current;
        await restoreConfig().catch((r) => console.error("Putting config.toml back failed:", errorText(r)));
        await (before.apiKey ? commands.store_api_key(before.apiKey, before.email ?? "") : commands.clear_api_key()).catch(
          (r) => console.error("Putting the keyring back failed:", errorText(r)),
        );
        throw new KeyNotSaved(apiKey, reason, "keyring");
      }
      signIn(apiKey, email);
    },
    [signIn],
  );

  const handleLinks = useCallback(
    async (payload: unknown) => {
      if (!Array.isArray(payload) || payload.length === 0) return;
      const first = payload[0];
      let url: URL;
      try {
        url = new URL(String(first));
      } catch (e) {
        console.error("Deep-link exchange failed:", e);
        return;
      }
      if (url.protocol !== "zilvane:" || url.host !== "auth" || url.pathname !== "/callback") return;

      const since = browserSignInSince.current;
      if (since === null || Date.now() - since > BROWSER_SIGN_IN_WINDOW_MS) {
        browserSignInSince.current = null;
        console.warn("Sign-in link ignored: no browser sign-in was started from this window");
        // Said on the sign-in screen too, or the owner is left wondering.
        setSignInLinkDropped(true);
        return;
      }

      const error = url.searchParams.get("error");
      if (error) {
        browserSignInSince.current = null;
        console.error("Deep-link error:", error);
        return;
      }
      const code = url.searchParams.get("code");
      if (!code || !CODE_PATTERN.test(code)) return;

      // One link ends the pending sign-in; a second one is not exchanged.
      browserSignInSince.current = null;
      let reply;
      try {
        reply = await commands.exchange_google_code(code, getServiceOrigin());
      } catch (e) {
        console.error("Deep-link exchange failed:", e);
        return;
      }
      try {
        await keep(reply.api_key, reply.email);
      } catch (e) {
        console.error("Saving the key of a browser sign-in failed:", errorText(e));
        // The owner acted on the sign-in screen, and learns there why it stays.
        if (e instanceof KeyNotSaved) setSignInError(e.message);
      }
    },
    [keep],
  );

  const handleLinksRef = useRef(handleLinks);
  handleLinksRef.current = handleLinks;

  useEffect(() => {
    let alive = true;
    aliveRef.current = true;
    const removers: Unlisten[] = [];
    // Signed out until the keyring says otherwise.
    setSignedInKey(null);
    const onLinks = (payload: unknown) => void handleLinksRef.current(payload);
    // Only a read of the stored sign-in in flight waits; the owner at the
    // prompt is given all the time needed.
    const onUnlockPrompt = () => {
      if (!readingStored.current) return;
      liftLimit.current?.();
      setKeyringWaiting(true);
    };

    (async () => {
      // The shell holds the word back until this listener is in place, so
      // the read need not wait for it.
      const promptListener = listenWithin(UNLOCK_PROMPT_EVENT, onUnlockPrompt).then(
        (remove) => void removers.push(remove),
        (e) => console.error("Keyring prompt listener registration failed:", e),
      );
      await readStoredSignIn();
      await promptListener;
      try {
        removers.push(await listenWithin("deep-link://new-url", onLinks));
      } catch (e) {
        console.error("Deep-link listener registration failed:", e);
      }
      try {
        removers.push(await listenWithin("single-instance-url", onLinks));
      } catch (e) {
        console.error("Sign-in link listener registration failed:", e);
      }
      if (!alive) {
        removers.forEach((r) => r());
        return;
      }
      setLoading(false);
    })();

    return () => {
      alive = false;
      aliveRef.current = false;
      setSignedInKey(undefined);
      removers.forEach((r) => r());
      removers.length = 0;
    };
  }, [readStoredSignIn]);

  // Registration and password sign-in end alike: the reply's key is kept
  // with the e-mail the owner typed.
  const withPassword = useCallback(
    (call: typeof commands.register_user) => async (email: string, password: string) => {
      const reply = await call(email, password, getServiceOrigin());
      await keep(reply.api_key, email);
      return reply;
    },
    [keep],
  );
  const register = useMemo(() => withPassword(commands.register_user), [withPassword]);
  const loginWithPassword = useMemo(() => withPassword(commands.login_user), [withPassword]);

  const loginWithKey = useCallback(
    async (email: string, key: string) => {
      const ok = await commands.check_auth(getServiceOrigin(), key);
      if (ok !== true) throw new Error("Invalid API key");
      await keep(key, email);
    },
    [keep],
  );

  const loginWithGoogle = useCallback(async () => {
    await openUrl(`${getServiceOrigin()}/api/auth/web/google/redirect?client=desktop`);
    browserSignInSince.current = Date.now();
    setSignInLinkDropped(false);
    setSignInError(null);
    return { method: "google" as const };
  }, []);

  // The sign-out that runs, which a second one (from another button) joins.
  const signingOut = useRef<Promise<void> | null>(null);
  const logout = useCallback(() => {
    signingOut.current ??= (async () => {
      try {
        await commands.clear_api_key();
      } finally {
        signingOut.current = null;
      }
      emailRef.current = null;
      setSignedInKey(null);
      // Nothing read for this account is shown to the next one.
      forgetRewardAnswers();
      forgetKnownFigures();
      setAccount(SIGNED_OUT);
    })();
    return signingOut.current;
  }, []);

  const updateKey = useCallback(async (key: string) => {
    setSignedInKey(key);
    // A rewards answer read with the old key is not taken for the new one.
    forgetRewardAnswers();
    setAccount((a) => ({ ...a, apiKey: key }));
    // With no e-mail on record the key is still kept: losing a freshly
    // rotated key would lock the owner out of the account.
    await commands.store_api_key(key, emailRef.current ?? "");
  }, []);

  const value = useMemo<AuthSessionValue>(
    () => ({
      ...account,
      loading,
      signInLinkDropped,
      signInError,
      keyringWaiting,
      storedSignInError,
      readStoredSignIn,
      register,
      loginWithPassword,
      loginWithKey,
      loginWithGoogle,
      logout,
      updateKey,
    }),
    [account, loading, signInLinkDropped, signInError, keyringWaiting, storedSignInError, readStoredSignIn, register, loginWithPassword, loginWithKey, loginWithGoogle, logout, updateKey],
  );

  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}
