import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import { DROPPED_LINK_NOTE, isValidEmail, LoginPage, validate } from "../src/pages/LoginPage";
import { AuthSession } from "../src/state/AuthSession";
import { setServiceOrigin } from "../src/lib/serviceOrigin";
import { CONFIG_DIR, deferred, SERVICE, shell } from "./fakeShell";

function Where() {
  return <div data-testid="where">{useLocation().pathname}</div>;
}

async function openLogin(key: string | null = null) {
  shell.on("get_api_key", () => key);
  shell.on("get_stored_email", () => null);
  render(
    <MemoryRouter initialEntries={["/login"]}>
      <AuthSession>
        <Routes>
          <Route path="/login" element={<LoginPage />} />
          <Route path="/" element={<Where />} />
        </Routes>
      </AuthSession>
    </MemoryRouter>,
  );
  if (!key) await screen.findByRole("tab", { name: "Login" });
}

const user = () => userEvent.setup();

async function register(u: ReturnType<typeof userEvent.setup>) {
  await u.click(screen.getByRole("tab", { name: "Register" }));
  await u.type(field("Email"), "me@example.com");
  await u.type(field("Password"), "12345678");
  await u.click(screen.getByRole("button", { name: "Register" }));
}
async function signInWithPassword(u: ReturnType<typeof userEvent.setup>) {
  await u.type(field("Email"), "me@example.com");
  await u.type(field("Password"), "pw");
  await u.click(screen.getByRole("button", { name: "Sign In" }));
}

async function signInWithKey(u: ReturnType<typeof userEvent.setup>) {
  await u.click(screen.getByRole("tab", { name: "API Key" }));
  await u.type(field("Email"), "me@example.com");
  await u.type(field("API Key"), "pasted-key");
  await u.click(screen.getByRole("button", { name: "Sign In" }));
}
const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;

beforeEach(() => {
  shell.reset();
  setServiceOrigin(SERVICE);
  shell.on("store_api_key", () => null);
  shell.on("read_config", () => ({ api: { url: "x", key: "" }, node: {}, daemon: {}, sdr: {} }));
  shell.on("update_config", () => ({ api: { url: SERVICE, key: "" }, node: {}, daemon: {}, sdr: {} }));
});

describe("validation", () => {
  it.each([
    ["a@b.c", true],
    ["operator@example.com", true],
    ["a@b", false],
    ["a b@c.d", false],
    ["a@@b.c", false],
    ["a@b@c.d", false],
    ["@b.c", false],
    ["a@.c", false],
    ["a@b.", false],
  ])("%s passes the e-mail rule: %s", (email, ok) => {
    expect(isValidEmail(email)).toBe(ok);
  });

  it.each([
    ["register", "a@b.c", "12345678", {}],
    ["register", "a@b.c", "1234567", { password: "Password must be at least 8 characters" }],
    ["login", "a@b.c", "1", {}],
    ["login", "", "", { email: "Email is required", password: "Password is required" }],
    ["register", "nope", "", { email: "Enter a valid email address", password: "Password is required" }],
  ] as const)("%s with %j / %j", (tab, email, password, expected) => {
    expect(validate(tab, email, password, "", "")).toEqual(expected);
  });

  it("checks the API Key tab's own fields", () => {
    expect(validate("key", "a@b.c", "pw", "", "")).toEqual({
      manualEmail: "Email is required",
      manualKey: "API key is required",
    });
    expect(validate("key", "", "", "x@y", "k")).toEqual({ manualEmail: "Enter a valid email address" });
  });
});

describe("LoginPage", () => {
  it("opens on Login; tabs keep what was typed and clear every message", async () => {
    await openLogin();
    const u = user();
    expect(screen.getByRole("tab", { name: "Login" }).getAttribute("aria-selected")).toBe("true");
    await u.type(field("Email"), "bad");
    await u.type(field("Password"), "x");
    await u.click(screen.getByRole("button", { name: "Sign In" }));
    expect(screen.getByText("Enter a valid email address")).toBeTruthy();
    expect(field("Email").getAttribute("aria-invalid")).toBe("true");

    await u.click(screen.getByRole("tab", { name: "Register" }));
    expect(screen.queryByText("Enter a valid email address")).toBeNull();
    expect(field("Email").value).toBe("bad");
    expect(field("Password").placeholder).toBe("Min 8 characters");

    await u.click(screen.getByRole("tab", { name: "API Key" }));
    expect(field("Email").value).toBe("");
    expect(screen.queryByRole("button", { name: /Continue with Google/ })).toBeNull();
  });

  it("clears a field's message when that field is typed into", async () => {
    await openLogin();
    const u = user();
    await u.click(screen.getByRole("tab", { name: "Register" }));
    await u.type(field("Email"), "x");
    await u.type(field("Password"), "short");
    await u.click(screen.getByRole("button", { name: "Register" }));
    expect(screen.getByText("Enter a valid email address")).toBeTruthy();
    expect(screen.getByText("Password must be at least 8 characters")).toBeTruthy();
    await u.type(field("Password"), "er!");
    expect(screen.queryByText("Password must be at least 8 characters")).toBeNull();
    expect(screen.getByText("Enter a valid email address")).toBeTruthy();
  });

  it("registers, shows the key once, writes it to config.toml and goes on to the dashboard", async () => {
    shell.on("register_user", () => ({ user_id: "u", api_key: "zk_live_0123456789" }));
    await openLogin();
    const u = user();
    await register(u);

    expect((await screen.findByTestId("new-api-key")).textContent).toBe("zk_live_0123456789");
    expect(screen.getByText("Registration successful!")).toBeTruthy();
    expect(screen.getByText("Your API Key (save this — shown only once)")).toBeTruthy();
    await waitFor(() => expect(shell.callsOf("update_config")).toHaveLength(1));
    expect(shell.callsOf("update_config")[0]).toEqual({
      path: `${CONFIG_DIR}/config.toml`,
      changes: { api: { key: "zk_live_0123456789", url: SERVICE } },
    });
    // Signed in, yet the key stays until the owner moves on.
    expect(screen.queryByTestId("where")).toBeNull();

    await u.click(screen.getByRole("button", { name: "Continue to Dashboard" }));
    expect(screen.getByTestId("where").textContent).toBe("/");
  });

  it("copies the key and shows a check mark for 2 s", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      shell.on("register_user", () => ({ user_id: "u", api_key: "kk" }));
      await openLogin();
      const u = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
      const write = vi.spyOn(navigator.clipboard, "writeText").mockResolvedValue();
      await u.click(screen.getByRole("tab", { name: "Register" }));
      await u.type(field("Email"), "me@example.com");
      await u.type(field("Password"), "12345678");
      await u.click(screen.getByRole("button", { name: "Register" }));
      await u.click(await screen.findByRole("button", { name: "Copy API key" }));
      expect(write).toHaveBeenCalledWith("kk");
      expect(screen.getByRole("button", { name: "Copied" })).toBeTruthy();
      await vi.advanceTimersByTimeAsync(2000);
      await screen.findByRole("button", { name: "Copy API key" });

      write.mockRejectedValue(new Error("denied"));
      await u.click(screen.getByRole("button", { name: "Copy API key" }));
      expect(screen.queryByRole("button", { name: "Copied" })).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("still shows the key, with the reason it is not signed in, when config.toml cannot take it", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    shell.on("register_user", () => ({ user_id: "u", api_key: "kept" }));
    shell.fail("update_config", "Failed to write config: disk full");
    await openLogin();
    const u = user();
    await register(u);
    expect((await screen.findByTestId("new-api-key")).textContent).toBe("kept");
    const shown =
      "Registered, but config.toml could not be written (Failed to write config: disk full), so you are not signed in. " +
      "Copy the key now and sign in with it once the file can be written.";
    expect(screen.getByRole("alert").textContent).toBe(shown);
    expect(shell.callsOf("store_api_key")).toEqual([]);
    // Back at the form, the reason stays until the owner acts again.
    await u.click(screen.getByRole("button", { name: "Back to Sign In" }));
    expect(screen.getByRole("alert").textContent).toBe(shown);
    expect(screen.queryByTestId("where")).toBeNull();
  });

  it("still shows the key, with the reason, when the keyring cannot store it, and leaves config.toml as it was", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    shell.on("register_user", () => ({ user_id: "u", api_key: "kept" }));
    shell.fail("store_api_key", "Couldn't access platform secure storage: the keyring has not answered for 3 s");
    shell.on("clear_api_key", () => null);
    await openLogin();
    await register(user());
    expect((await screen.findByTestId("new-api-key")).textContent).toBe("kept");
    expect(screen.getByRole("alert").textContent).toBe(
      "Registered, but the keyring could not store the key " +
        "(Couldn't access platform secure storage: the keyring has not answered for 3 s), so you are not signed in. " +
        "Copy the key now and sign in with it once the keyring answers.",
    );
    const writes = shell.callsOf("update_config");
    expect(writes.map((w) => (w.changes as { api: { key: string } }).api.key)).toEqual(["kept", ""]);
  });

  it.each([
    ["a password", (u: ReturnType<typeof userEvent.setup>) => signInWithPassword(u)],
    ["an API key", (u: ReturnType<typeof userEvent.setup>) => signInWithKey(u)],
  ])("stays on the sign-in screen with the reason when config.toml cannot take the key of %s", async (_, signIn) => {
    shell.on("login_user", () => ({ user_id: "u", api_key: "pasted-key" }));
    shell.on("check_auth", () => true);
    shell.fail("update_config", "Failed to write config: Read-only file system (os error 30)");
    await openLogin();
    await signIn(user());
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Not signed in: config.toml could not be written (Failed to write config: Read-only file system (os error 30)).",
    );
    expect(screen.queryByTestId("where")).toBeNull();
    expect(shell.callsOf("store_api_key")).toEqual([]);
  });

  it.each([
    ["Login failed (401): wrong password", "Session expired — please sign in again"],
    ["Login failed (500): boom", "Login failed (500): boom"],
    ["error trying to connect: dns error", "Network unavailable — check your connection"],
  ])("shows %j from a refused password sign-in as %j", async (raw, shown) => {
    shell.fail("login_user", raw);
    await openLogin();
    const u = user();
    await u.type(field("Email"), "me@example.com");
    await u.type(field("Password"), "pw");
    await u.click(screen.getByRole("button", { name: "Sign In" }));
    expect((await screen.findByRole("alert")).textContent).toBe(shown);
    expect(screen.getByRole("button", { name: "Sign In" })).toBeTruthy();
  });

  it("signs in with an API key and writes the entered key", async () => {
    shell.on("check_auth", () => true);
    await openLogin();
    const u = user();
    await u.click(screen.getByRole("tab", { name: "API Key" }));
    await u.type(field("Email"), "me@example.com");
    await u.type(field("API Key"), "pasted-key");
    await u.click(screen.getByRole("button", { name: "Sign In" }));
    expect((await screen.findByTestId("where")).textContent).toBe("/");
    expect(shell.callsOf("check_auth")).toEqual([{ apiUrl: SERVICE, apiKey: "pasted-key" }]);
    expect(shell.callsOf("update_config")[0].changes).toEqual({ api: { key: "pasted-key", url: SERVICE } });
  });

  it("says Invalid API key when the service refuses the key", async () => {
    shell.on("check_auth", () => false);
    await openLogin();
    const u = user();
    await u.click(screen.getByRole("tab", { name: "API Key" }));
    await u.type(field("Email"), "me@example.com");
    await u.type(field("API Key"), "bad");
    await u.click(screen.getByRole("button", { name: "Sign In" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Invalid API key");
  });

  it("disables the submit button while a field is empty or a sign-in runs", async () => {
    const answer = deferred();
    shell.on("login_user", () => answer.promise);
    await openLogin();
    const u = user();
    const submit = () => screen.getByRole("button", { name: /Sign In|Signing in/ }) as HTMLButtonElement;
    expect(submit().disabled).toBe(true);
    await u.type(field("Email"), "me@example.com");
    await u.type(field("Password"), "pw");
    expect(submit().disabled).toBe(false);
    await u.click(submit());
    expect(submit().textContent).toContain("Signing in...");
    expect(submit().disabled).toBe(true);
    expect((screen.getByRole("button", { name: /Google/ }) as HTMLButtonElement).disabled).toBe(true);
    answer.resolve({ user_id: "u", api_key: "k" });
    expect((await screen.findByTestId("where")).textContent).toBe("/");
  });

  it("opens the service's Google sign-in in the browser", async () => {
    const answer = deferred();
    shell.on("plugin:opener|open_url", () => answer.promise);
    await openLogin();
    const u = user();
    await u.click(screen.getByRole("button", { name: "Continue with Google" }));
    expect(screen.getByRole("button", { name: "Opening browser..." })).toBeTruthy();
    answer.resolve(null);
    await screen.findByRole("button", { name: "Continue with Google" });
    expect(shell.callsOf("plugin:opener|open_url")).toEqual([
      { url: `${SERVICE}/api/auth/web/google/redirect?client=desktop` },
    ]);
  });

  it("shows a failed browser opening", async () => {
    shell.fail("plugin:opener|open_url", "Operation plugin:opener|open_url not allowed");
    await openLogin();
    await user().click(screen.getByRole("button", { name: "Continue with Google" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Google sign-in failed");
  });

  it("notes a sign-in link it dropped until a browser sign-in starts", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    shell.on("plugin:opener|open_url", () => null);
    await openLogin();
    expect(screen.queryByRole("status")).toBeNull();
    await act(async () => shell.emit("single-instance-url", ["zilvane://auth/callback?code=stray"]));
    expect((await screen.findByRole("status")).textContent).toBe(DROPPED_LINK_NOTE);
    expect(shell.callsOf("exchange_google_code")).toEqual([]);
    await user().click(screen.getByRole("button", { name: "Continue with Google" }));
    await waitFor(() => expect(screen.queryByRole("status")).toBeNull());
  });

  it("leaves for the dashboard when already signed in", async () => {
    await openLogin("stored");
    expect((await screen.findByTestId("where")).textContent).toBe("/");
  });
});
