import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { useNavigate } from "react-router-dom";
import { Check, Copy, KeyRound, LogIn, RotateCw } from "lucide-react";
import { ErrorBox, Field, PrimaryButton } from "../components/form";
import { GoogleMark } from "../components/GoogleMark";
import { friendly_error } from "../lib/friendlyError";
import { KEYRING_WAITING, KeyNotSaved, unsavedWhat, useAuth } from "../state/AuthSession";

type Tab = "register" | "login" | "key";
type FieldKey = "email" | "password" | "manualEmail" | "manualKey";
type FieldMessages = Partial<Record<FieldKey, string>>;

const TABS: ReadonlyArray<readonly [Tab, string]> = [
  ["register", "Register"],
  ["login", "Login"],
  ["key", "API Key"],
];

const EMAIL_PLACEHOLDER = "operator@example.com";
const EMAIL_RULE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
export const MIN_PASSWORD_LENGTH = 8;
const COPIED_MS = 2000;
export const DROPPED_LINK_NOTE =
  "A sign-in link from the browser was ignored: this window was not waiting for one. " +
  "To sign in with Google, choose Continue with Google here first.";

/** A registration whose key could not be saved: the key is still shown, once. */
export function unsavedKeyText(err: KeyNotSaved): string {
  return (
    `Registered, but ${unsavedWhat(err.where)} (${err.reason}), so you are not signed in. ` +
    `Copy the key now and sign in with it once ${err.where === "config" ? "the file can be written" : "the keyring answers"}.`
  );
}

export function isValidEmail(text: string): boolean {
  return EMAIL_RULE.test(text);
}

function emailMessage(text: string): string | undefined {
  if (!text) return "Email is required";
  if (!isValidEmail(text)) return "Enter a valid email address";
  return undefined;
}

export function validate(tab: Tab, email: string, password: string, manualEmail: string, manualKey: string): FieldMessages {
  const m: FieldMessages = {};
  if (tab === "key") {
    m.manualEmail = emailMessage(manualEmail);
    if (!manualKey) m.manualKey = "API key is required";
  } else {
    m.email = emailMessage(email);
    if (!password) m.password = "Password is required";
    else if (tab === "register" && password.length < MIN_PASSWORD_LENGTH) {
      m.password = `Password must be at least ${MIN_PASSWORD_LENGTH} characters`;
    }
  }
  for (const k of Object.keys(m) as FieldKey[]) if (m[k] === undefined) delete m[k];
  return m;
}

function Brand({ subtitle }: { subtitle: ReactNode }) {
  return (
    <div className="mb-6 text-center">
      <div className="text-2xl font-bold tracking-[0.3em] text-amber">ZILVANE</div>
      <div className="mt-1.5 text-[12px] text-text-muted">{subtitle}</div>
    </div>
  );
}

export function LoginPage() {
  const auth = useAuth();
  const navigate = useNavigate();

  const [tab, setTab] = useState<Tab>("login");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [manualEmail, setManualEmail] = useState("");
  const [manualKey, setManualKey] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [openingBrowser, setOpeningBrowser] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [fields, setFields] = useState<FieldMessages>({});
  const [keyToShow, setKeyToShow] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [registering, setRegistering] = useState(false);
  const copyTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  useEffect(() => () => clearTimeout(copyTimer.current), []);

  // Whoever is signed in without a key to read leaves this screen: an owner
  // who opens it signed in and a browser sign-in finished by its link.
  useEffect(() => {
    if (auth.isAuthenticated && !keyToShow && !registering) navigate("/", { replace: true });
  }, [auth.isAuthenticated, keyToShow, registering, navigate]);

  const selectTab = (t: Tab) => {
    setTab(t);
    setError(null);
    setFields({});
  };

  const edit = (key: FieldKey, set: (v: string) => void) => (v: string) => {
    set(v);
    setFields((f) => {
      if (!(key in f)) return f;
      const { [key]: _, ...rest } = f;
      return rest;
    });
  };

  const onSubmit = async (e: FormEvent) => {
    e.preventDefault();
    const messages = validate(tab, email, password, manualEmail, manualKey);
    if (Object.keys(messages).length > 0) {
      setFields(messages);
      return;
    }
    setFields({});
    setError(null);
    setSubmitting(true);
    try {
      if (tab === "register") {
        setRegistering(true);
        try {
          const reply = await auth.register(email, password);
          setKeyToShow(reply.api_key);
        } catch (err) {
          if (err instanceof KeyNotSaved) {
            // The account exists and its key is shown only now.
            setKeyToShow(err.apiKey);
            setError(unsavedKeyText(err));
          } else {
            setError(friendly_error(err, "Registration failed"));
          }
        } finally {
          setRegistering(false);
        }
      } else if (tab === "login") {
        try {
          await auth.loginWithPassword(email, password);
          navigate("/", { replace: true });
        } catch (err) {
          setError(friendly_error(err, "Login failed"));
        }
      } else {
        try {
          await auth.loginWithKey(manualEmail, manualKey);
          navigate("/", { replace: true });
        } catch (err) {
          setError(friendly_error(err, "Invalid API key"));
        }
      }
    } finally {
      setSubmitting(false);
    }
  };

  const onGoogle = async () => {
    setOpeningBrowser(true);
    setError(null);
    try {
      await auth.loginWithGoogle();
    } catch (err) {
      setError(friendly_error(err, "Google sign-in failed"));
    } finally {
      setOpeningBrowser(false);
    }
  };

  const copyKey = async () => {
    if (!keyToShow) return;
    try {
      await navigator.clipboard.writeText(keyToShow);
    } catch {
      return;
    }
    setCopied(true);
    clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  const continueToDashboard = () => {
    setKeyToShow(null);
    // Not signed in, the owner is back at the form, its error still shown.
    if (auth.isAuthenticated) navigate("/", { replace: true });
  };

  if (keyToShow) {
    return (
      <Screen>
        <Brand subtitle={<span className="font-semibold text-success">Registration successful!</span>} />
        <div className="rounded-md border border-border bg-bg-card p-5">
          <div className="rounded-sm border border-amber/25 bg-amber/5 p-3">
            <div className="mb-2 flex items-center justify-between gap-2">
              <span className="text-[10px] font-semibold tracking-[0.12em] text-text-muted uppercase">
                Your API Key (save this — shown only once)
              </span>
              <button
                type="button"
                onClick={copyKey}
                title={copied ? "Copied" : "Copy"}
                aria-label={copied ? "Copied" : "Copy API key"}
                className="flex h-7 w-7 shrink-0 items-center justify-center rounded-sm text-text-muted transition-colors hover:bg-surface hover:text-text"
              >
                {copied ? <Check size={14} className="text-success" /> : <Copy size={14} />}
              </button>
            </div>
            <code data-testid="new-api-key" className="block font-mono text-[13px] leading-relaxed break-all text-amber">
              {keyToShow}
            </code>
          </div>
          {error && (
            <div className="mt-4">
              <ErrorBox>{error}</ErrorBox>
            </div>
          )}
          <PrimaryButton className="mt-5 w-full" onClick={continueToDashboard}>
            {auth.isAuthenticated ? "Continue to Dashboard" : "Back to Sign In"}
          </PrimaryButton>
        </div>
      </Screen>
    );
  }

  const passwordTab = tab === "register" || tab === "login";
  const submitLabel =
    tab === "register"
      ? submitting
        ? "Registering..."
        : "Register"
      : tab === "login"
        ? submitting
          ? "Signing in..."
          : "Sign In"
        : submitting
          ? "Verifying..."
          : "Sign In";
  const submitDisabled = submitting || (passwordTab ? !email || !password : !manualKey || !manualEmail);

  return (
    <Screen>
      <Brand subtitle="Node Operator" />
      <div className="rounded-md border border-border bg-bg-card">
        <div role="tablist" aria-label="Sign-in method" className="grid grid-cols-3 gap-1 border-b border-border bg-surface-dark p-1">
          {TABS.map(([t, label]) => (
            <button
              key={t}
              type="button"
              role="tab"
              aria-selected={tab === t}
              onClick={() => selectTab(t)}
              className={`h-8 rounded-sm text-[12px] font-semibold transition-colors ${
                tab === t ? "bg-surface text-amber" : "text-text-muted hover:text-text"
              }`}
            >
              {label}
            </button>
          ))}
        </div>

        <form noValidate onSubmit={onSubmit} className="flex flex-col gap-4 p-5">
          {error && <ErrorBox>{error}</ErrorBox>}
          {auth.signInError && !error && <ErrorBox>{auth.signInError}</ErrorBox>}
          {(auth.storedSignInError || auth.keyringWaiting) && <StoredSignInNote />}
          {auth.signInLinkDropped && (
            <p role="status" className="rounded-sm border border-amber/30 bg-amber/5 px-3 py-2 text-[12px] text-text-muted">
              {DROPPED_LINK_NOTE}
            </p>
          )}

          {passwordTab ? (
            <>
              <Field
                id="email"
                label="Email"
                message={fields.email}
                type="email"
                autoComplete="email"
                placeholder={EMAIL_PLACEHOLDER}
                value={email}
                onChange={(e) => edit("email", setEmail)(e.target.value)}
              />
              <Field
                id="password"
                label="Password"
                message={fields.password}
                type="password"
                autoComplete={tab === "register" ? "new-password" : "current-password"}
                placeholder={tab === "register" ? "Min 8 characters" : "Your password"}
                value={password}
                onChange={(e) => edit("password", setPassword)(e.target.value)}
              />
            </>
          ) : (
            <>
              <Field
                id="manual-email"
                label="Email"
                message={fields.manualEmail}
                type="email"
                autoComplete="email"
                placeholder={EMAIL_PLACEHOLDER}
                value={manualEmail}
                onChange={(e) => edit("manualEmail", setManualEmail)(e.target.value)}
              />
              <Field
                id="manual-key"
                label="API Key"
                message={fields.manualKey}
                type="password"
                mono
                autoComplete="off"
                placeholder="Paste your API key"
                value={manualKey}
                onChange={(e) => edit("manualKey", setManualKey)(e.target.value)}
              />
            </>
          )}

          <PrimaryButton type="submit" disabled={submitDisabled} className="mt-1 w-full">
            {tab === "key" ? <KeyRound size={15} /> : <LogIn size={15} />}
            {submitLabel}
          </PrimaryButton>

          {passwordTab && (
            <>
              <div className="flex items-center gap-3 text-[11px] text-text-dim" aria-hidden="true">
                <span className="h-px flex-1 bg-border" />
                or
                <span className="h-px flex-1 bg-border" />
              </div>
              <button
                type="button"
                onClick={onGoogle}
                disabled={submitting || openingBrowser}
                className="flex h-9 w-full items-center justify-center gap-2.5 rounded-sm border border-border bg-surface text-[13px] font-semibold text-text transition-colors hover:border-text-dim hover:bg-surface-dark disabled:cursor-not-allowed disabled:opacity-50"
              >
                <GoogleMark size={16} />
                {openingBrowser ? "Opening browser..." : "Continue with Google"}
              </button>
            </>
          )}
        </form>
      </div>
    </Screen>
  );
}

/**
 * The stored sign-in that was not read, with a way to read it again; while a
 * read waits at the keyring's unlock prompt, says so.
 */
function StoredSignInNote() {
  const auth = useAuth();
  return (
    <div
      role="status"
      data-testid="stored-sign-in"
      className="flex items-center gap-3 rounded-sm border border-amber/30 bg-amber/5 px-3 py-2 text-[12px] text-text-muted"
    >
      <span className="flex-1">{auth.keyringWaiting ? KEYRING_WAITING : auth.storedSignInError}</span>
      {!auth.keyringWaiting && (
        <button
          type="button"
          onClick={() => void auth.readStoredSignIn()}
          className="flex h-7 shrink-0 items-center gap-1.5 rounded-sm border border-border bg-surface px-2.5 text-[12px] font-semibold text-text transition-colors hover:border-text-dim hover:bg-surface-dark"
        >
          <RotateCw size={13} />
          Try again
        </button>
      )}
    </div>
  );
}

function Screen({ children }: { children: ReactNode }) {
  return (
    <div className="flex min-h-screen w-full items-center justify-center bg-navy px-4 py-10">
      <div className="w-full max-w-[452px]">{children}</div>
    </div>
  );
}
