import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import {
  AuthSession,
  BROWSER_SIGN_IN_WINDOW_MS,
  KEYRING_NOT_UNLOCKED,
  KEYRING_UNREADABLE,
  KeyNotSaved,
  START_STEP_LIMIT_MS,
  UNLOCK_PROMPT_EVENT,
  useAuth,
  type AuthSessionValue,
} from "../src/state/AuthSession";
import { setServiceOrigin } from "../src/lib/serviceOrigin";
import { useRewardsPoller } from "../src/state/pollers";
import type { Config, ConfigChanges } from "../src/lib/types";
import { withChanges } from "./configFile";
import { CONFIG_DIR, deferred, SERVICE, shell } from "./fakeShell";

const wrapper = ({ children }: { children: ReactNode }) => <AuthSession>{children}</AuthSession>;
const CONFIG_PATH = `${CONFIG_DIR}/config.toml`;

function baseConfig(): Config {
  return {
    api: { url: "http://old", key: "old-key" },
    node: { id: "n", hardware_type: "tier1_rtlsdr", label: "L", location: { latitude: 1, longitude: 2, altitude_m: 3 } },
    daemon: { heartbeat_interval_secs: 15 },
    sdr: { device_index: 0, sample_rate: 2048000, dbm_offset: -3 },
    gps: { enabled: true },
  };
}

async function started(key: string | null = null, email: string | null = null) {
  shell.on("get_api_key", () => key);
  shell.on("get_stored_email", () => email);
  const hook = renderHook(() => useAuth(), { wrapper });
  await waitFor(() => expect(hook.result.current.loading).toBe(false));
  return hook;
}

beforeEach(() => {
  shell.reset();
  setServiceOrigin(SERVICE);
  shell.on("store_api_key", () => null);
  shell.on("read_config", () => baseConfig());
  shell.on("update_config", ({ changes }) => withChanges(baseConfig(), changes as ConfigChanges));
  shell.on("plugin:opener|open_url", () => null);
  shell.on("exchange_google_code", (a) => ({ user_id: "u", api_key: `key-for-${a.code}`, email: "g@example.com" }));
});
afterEach(() => vi.useRealTimers());

describe("start", () => {
  it.each([
    ["a stored key and e-mail", "k1", "me@example.com", { isAuthenticated: true, apiKey: "k1", email: "me@example.com" }],
    ["a key but no e-mail", "k1", null, { isAuthenticated: true, apiKey: "k1", email: null }],
    ["no key", null, "me@example.com", { isAuthenticated: false, apiKey: null, email: null }],
    ["an empty key", "", null, { isAuthenticated: false, apiKey: null, email: null }],
  ])("with %s", async (_, key, email, expected) => {
    const { result } = await started(key, email);
    expect(result.current).toMatchObject(expected);
    expect(shell.callsOf("plugin:event|listen").map((a) => a.event)).toEqual([
      UNLOCK_PROMPT_EVENT,
      "deep-link://new-url",
      "single-instance-url",
    ]);
  });

  it("stays signed out when the store fails, and logs why", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.fail("get_api_key", "Couldn't access platform secure storage: no bus");
    const { result } = renderHook(() => useAuth(), { wrapper });
    await waitFor(() => expect(result.current.loading).toBe(false));
    expect(result.current.isAuthenticated).toBe(false);
    expect(error).toHaveBeenCalledWith("Auth init error:", expect.objectContaining({ message: expect.stringContaining("no bus") }));
  });

  it("ends loading when the store or a listener never answers", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => {});
    shell.hang("get_api_key");
    shell.hang("plugin:event|listen");
    const { result } = renderHook(() => useAuth(), { wrapper });
    await act(() => vi.advanceTimersByTimeAsync(3 * START_STEP_LIMIT_MS - 1));
    expect(result.current.loading).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(result.current).toMatchObject({ loading: false, isAuthenticated: false, storedSignInError: KEYRING_UNREADABLE });
  });

  it("goes on without the deep-link listener", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.on("plugin:event|listen", (a) => {
      if (a.event === "deep-link://new-url") throw new Error("refused");
      return 1;
    });
    const { result } = await started("k", "e@x.io");
    expect(result.current.isAuthenticated).toBe(true);
    expect(error).toHaveBeenCalledWith("Deep-link listener registration failed:", expect.anything());
  });

  it("removes its listeners when it goes", async () => {
    const { unmount } = await started();
    unmount();
    expect(shell.callsOf("plugin:event|unlisten").map((a) => a.event).sort()).toEqual([
      "deep-link://new-url",
      UNLOCK_PROMPT_EVENT,
      "single-instance-url",
    ]);
  });
});

describe("a keyring at its unlock prompt", () => {
  // The read of the stored key as the shell answers it while the owner is
  // at the prompt: the word that it waits comes first, the answer later.
  function promptingRead() {
    const key = deferred<string | null>();
    shell.on("get_api_key", () => {
      setTimeout(() => shell.emit(UNLOCK_PROMPT_EVENT, null), 50);
      return key.promise;
    });
    shell.on("get_stored_email", () => "me@example.com");
    return key;
  }

  it.each([
    ["unlocks after 5 s", 5_000],
    ["unlocks after 25 s", 25_000],
  ])("waits as long as the owner takes (the owner %s), then signs in", async (_, delay) => {
    vi.useFakeTimers();
    const key = promptingRead();
    const { result } = renderHook(() => useAuth(), { wrapper });
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(result.current).toMatchObject({ loading: true, keyringWaiting: true });
    // The start-step limit does not run against the owner.
    await act(() => vi.advanceTimersByTimeAsync(delay));
    expect(result.current).toMatchObject({ loading: true, keyringWaiting: true, isAuthenticated: false });
    key.resolve("k1");
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(result.current).toMatchObject({
      loading: false,
      keyringWaiting: false,
      isAuthenticated: true,
      apiKey: "k1",
      email: "me@example.com",
      storedSignInError: null,
    });
  });

  it("says a dismissed prompt, stays signed out, and reads the stored sign-in again on request", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const first = promptingRead();
    const { result } = renderHook(() => useAuth(), { wrapper });
    await waitFor(() => expect(result.current.keyringWaiting).toBe(true));
    first.reject("Platform secure storage failure: the keyring was not unlocked");
    await waitFor(() => expect(result.current.loading).toBe(false));
    expect(result.current).toMatchObject({
      isAuthenticated: false,
      keyringWaiting: false,
      storedSignInError: KEYRING_NOT_UNLOCKED,
    });

    const second = promptingRead();
    let again!: Promise<void>;
    act(() => void (again = result.current.readStoredSignIn()));
    await waitFor(() => expect(result.current.keyringWaiting).toBe(true));
    second.resolve("k2");
    await act(() => again);
    expect(result.current).toMatchObject({ isAuthenticated: true, apiKey: "k2", keyringWaiting: false, storedSignInError: null });
    expect(shell.callsOf("get_api_key")).toHaveLength(2);
  });

  it("takes no word of a prompt while no read of the stored sign-in runs", async () => {
    const { result } = await started();
    act(() => shell.emit(UNLOCK_PROMPT_EVENT, null));
    expect(result.current.keyringWaiting).toBe(false);
  });
});

describe("sign-in links", () => {
  const link = (url: string | string[]) =>
    act(async () => {
      shell.emit("single-instance-url", Array.isArray(url) ? url : [url]);
      await new Promise((r) => setTimeout(r, 0));
    });

  async function pendingSession(key: string | null = null) {
    const hook = await started(key, key ? "old@example.com" : null);
    await act(() => hook.result.current.loginWithGoogle());
    return hook;
  }

  it("exchanges the code of a pending browser sign-in, stores the key and writes config.toml", async () => {
    const { result } = await pendingSession();
    expect(shell.callsOf("plugin:opener|open_url")).toEqual([
      { url: `${SERVICE}/api/auth/web/google/redirect?client=desktop` },
    ]);
    await link("zilvane://auth/callback?code=Ab9._-z");
    await waitFor(() => expect(result.current.isAuthenticated).toBe(true));
    expect(result.current).toMatchObject({ apiKey: "key-for-Ab9._-z", email: "g@example.com" });
    expect(shell.callsOf("exchange_google_code")).toEqual([{ code: "Ab9._-z", apiUrl: SERVICE }]);
    expect(shell.callsOf("store_api_key")).toEqual([{ key: "key-for-Ab9._-z", email: "g@example.com" }]);
    await waitFor(() => expect(shell.callsOf("update_config")).toHaveLength(1));
    // Only the key and the origin change, in the file as it is then.
    expect(shell.callsOf("update_config")[0]).toEqual({
      path: CONFIG_PATH,
      changes: { api: { key: "key-for-Ab9._-z", url: SERVICE } },
    });
  });

  it("ignores every sign-in link while no browser sign-in is pending, and says it dropped one", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { result } = await started();
    expect(result.current.signInLinkDropped).toBe(false);
    await link("zilvane://auth/callback?code=attacker");
    expect(shell.callsOf("exchange_google_code")).toEqual([]);
    expect(result.current.isAuthenticated).toBe(false);
    expect(warn).toHaveBeenCalled();
    expect(result.current.signInLinkDropped).toBe(true);
    // Until the owner starts a browser sign-in of this window.
    await act(() => result.current.loginWithGoogle());
    expect(result.current.signInLinkDropped).toBe(false);
  });

  it("stops waiting for the link after a while", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { result } = await pendingSession();
    const now = Date.now();
    vi.spyOn(Date, "now").mockReturnValue(now + BROWSER_SIGN_IN_WINDOW_MS + 1);
    await link("zilvane://auth/callback?code=late");
    expect(shell.callsOf("exchange_google_code")).toEqual([]);
    expect(result.current.signInLinkDropped).toBe(true);
  });

  it("says nothing of links that are no sign-in link, or of a sign-in that goes through", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { result } = await started();
    await link(["https://auth/callback?code=abc", "zilvane://auth/callback?code=second"]);
    await link("zilvane://evil/callback?code=abc");
    expect(result.current.signInLinkDropped).toBe(false);
    await link("zilvane://auth/callback?code=dropped");
    expect(result.current.signInLinkDropped).toBe(true);
    // A sign-in by password clears it.
    shell.on("login_user", () => ({ user_id: "u", api_key: "k" }));
    await act(() => result.current.loginWithPassword("me@example.com", "pw"));
    expect(result.current.signInLinkDropped).toBe(false);
  });

  it.each([
    ["a plus sign", "zilvane://auth/callback?code=a+b"],
    ["an encoded plus sign", "zilvane://auth/callback?code=a%2Bb"],
    ["a slash", "zilvane://auth/callback?code=a%2Fb"],
    ["an equals sign", "zilvane://auth/callback?code=a%3Db"],
    ["a space", "zilvane://auth/callback?code=a%20b"],
    ["an empty code", "zilvane://auth/callback?code="],
    ["no code", "zilvane://auth/callback"],
    ["another scheme", "https://auth/callback?code=abc"],
    ["another host", "zilvane://evil/callback?code=abc"],
    ["a port on the host", "zilvane://auth:8080/callback?code=abc"],
    ["a trailing slash", "zilvane://auth/callback/?code=abc"],
  ])("ignores a link with %s", async (_, url) => {
    const { result } = await pendingSession();
    await link(url);
    expect(shell.callsOf("exchange_google_code")).toEqual([]);
    expect(result.current.isAuthenticated).toBe(false);
  });

  it("logs the service's error and does not exchange a code beside it", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await pendingSession();
    await link("zilvane://auth/callback?error=access_denied&code=abc");
    expect(error).toHaveBeenCalledWith("Deep-link error:", "access_denied");
    expect(shell.callsOf("exchange_google_code")).toEqual([]);
  });

  it("logs a link that does not parse", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await pendingSession();
    await link("not a url");
    expect(error).toHaveBeenCalledWith("Deep-link exchange failed:", expect.anything());
  });

  it("handles only the first link of a list, and only one link per sign-in", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { result } = await pendingSession();
    await link(["zilvane://auth/callback?code=first", "zilvane://auth/callback?code=second"]);
    await waitFor(() => expect(result.current.apiKey).toBe("key-for-first"));
    await link("zilvane://auth/callback?code=third");
    expect(shell.callsOf("exchange_google_code").map((a) => a.code)).toEqual(["first"]);
  });

  it("also takes links from the deep-link event", async () => {
    const { result } = await pendingSession();
    await act(async () => {
      shell.emit("deep-link://new-url", ["zilvane://auth/callback?code=dl"]);
      await new Promise((r) => setTimeout(r, 0));
    });
    await waitFor(() => expect(result.current.apiKey).toBe("key-for-dl"));
  });

  it("replaces a signed-in account with the one of the link", async () => {
    const { result } = await pendingSession("old-key");
    await link("zilvane://auth/callback?code=new");
    await waitFor(() => expect(result.current.apiKey).toBe("key-for-new"));
    expect(result.current.email).toBe("g@example.com");
  });

  it("changes nothing when the exchange fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.fail("exchange_google_code", "Code exchange failed (400): used");
    const { result } = await pendingSession();
    await link("zilvane://auth/callback?code=abc");
    await waitFor(() => expect(error).toHaveBeenCalledWith("Deep-link exchange failed:", expect.anything()));
    expect(result.current.isAuthenticated).toBe(false);
    expect(shell.callsOf("store_api_key")).toEqual([]);
  });

  it("stays signed out, saying why on the sign-in screen, when config.toml cannot take the key", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    shell.fail("update_config", "Failed to write config: Read-only file system (os error 30)");
    const { result } = await pendingSession();
    await link("zilvane://auth/callback?code=abc");
    await waitFor(() =>
      expect(result.current.signInError).toBe(
        "Not signed in: config.toml could not be written (Failed to write config: Read-only file system (os error 30)).",
      ),
    );
    expect(result.current.isAuthenticated).toBe(false);
    // The keyring is not given a key the file does not hold.
    expect(shell.callsOf("store_api_key")).toEqual([]);
    // A new attempt starts without the old failure.
    await act(() => result.current.loginWithGoogle());
    expect(result.current.signInError).toBeNull();
  });
});

describe("operations", () => {
  it("register stores the new key with the entered e-mail and signs in", async () => {
    shell.on("register_user", () => ({ user_id: "u1", api_key: "fresh" }));
    const { result } = await started();
    const reply = await act(() => result.current.register("me@example.com", "password1"));
    expect(reply).toEqual({ user_id: "u1", api_key: "fresh" });
    expect(shell.callsOf("register_user")).toEqual([{ email: "me@example.com", password: "password1", apiUrl: SERVICE }]);
    expect(shell.callsOf("store_api_key")).toEqual([{ key: "fresh", email: "me@example.com" }]);
    expect(result.current).toMatchObject({ isAuthenticated: true, apiKey: "fresh", email: "me@example.com" });
    // config.toml first, the keyring second.
    expect(shell.commands().slice(-3)).toEqual(["read_config", "update_config", "store_api_key"]);
    expect(shell.callsOf("update_config")[0]).toEqual({
      path: CONFIG_PATH,
      changes: { api: { key: "fresh", url: SERVICE } },
    });
  });

  it.each([
    ["register", (a: AuthSessionValue) => a.register("me@example.com", "password1")],
    ["loginWithPassword", (a: AuthSessionValue) => a.loginWithPassword("me@example.com", "password1")],
    ["loginWithKey", (a: AuthSessionValue) => a.loginWithKey("me@example.com", "fresh")],
  ])("%s ends signed out with the write's failure when config.toml cannot take the key", async (_, signIn) => {
    shell.on("register_user", () => ({ user_id: "u1", api_key: "fresh" }));
    shell.on("login_user", () => ({ user_id: "u1", api_key: "fresh" }));
    shell.on("check_auth", () => true);
    shell.fail("update_config", "Read-only file system (os error 30)");
    const { result } = await started();
    const failure = await act(() => signIn(result.current).then(() => null, (e: unknown) => e));
    expect(failure).toBeInstanceOf(KeyNotSaved);
    expect(failure).toMatchObject({ apiKey: "fresh", reason: "Read-only file system (os error 30)" });
    expect(result.current).toMatchObject({ isAuthenticated: false, apiKey: null });
    expect(shell.callsOf("store_api_key")).toEqual([]);
  });

  it.each([
    ["signed out", null, ["clear_api_key"]],
    ["signed in as another", "old-key", ["store_api_key"]],
  ])(
    "puts config.toml and the keyring back as they were when the keyring cannot store a new key (%s)",
    async (_, signedIn, keyringBack) => {
      vi.spyOn(console, "error").mockImplementation(() => {});
      let file: ReturnType<typeof baseConfig> = baseConfig();
      shell.on("read_config", () => structuredClone(file));
      shell.on("update_config", (a) => (file = withChanges(file, a.changes as ConfigChanges)));
      shell.on("register_user", () => ({ user_id: "u1", api_key: "fresh" }));
      shell.on("clear_api_key", () => null);
      // The key is written, its e-mail is not.
      shell.on("store_api_key", (a) => {
        if (a.key === "fresh") throw new Error("Couldn't access platform secure storage: the keyring did not answer within 10 s");
        return null;
      });
      const { result } = await started(signedIn, signedIn ? "old@example.com" : null);
      const failure = await act(() =>
        result.current.register("me@example.com", "password1").then(() => null, (e: unknown) => e),
      );
      expect(failure).toBeInstanceOf(KeyNotSaved);
      expect(failure).toMatchObject({
        apiKey: "fresh",
        where: "keyring",
        message:
          "Not signed in: the keyring could not store the key (Couldn't access platform secure storage: the keyring did not answer within 10 s).",
      });
      expect(file).toEqual(baseConfig());
      // config.toml first, the keyring after it.
      expect(shell.commands().slice(-5)).toEqual(["read_config", "update_config", "store_api_key", "update_config", ...keyringBack]);
      if (signedIn) expect(shell.callsOf("store_api_key").at(-1)).toEqual({ key: "old-key", email: "old@example.com" });
      expect(result.current).toMatchObject({ isAuthenticated: !!signedIn, apiKey: signedIn });
    },
  );

  it("stays signed out when the key cannot be stored", async () => {
    shell.on("login_user", () => ({ user_id: "u1", api_key: "k" }));
    shell.fail("store_api_key", "Platform secure storage failure: locked");
    const { result } = await started();
    await act(() => expect(result.current.loginWithPassword("a@b.co", "x")).rejects.toThrow("locked"));
    expect(result.current.isAuthenticated).toBe(false);
  });

  it.each([
    ["refused", () => false, "Invalid API key"],
    ["unreachable", () => { throw new Error("error sending request"); }, "error sending request"],
  ])("loginWithKey fails when the service has %s the key", async (_, reply, message) => {
    shell.on("check_auth", reply);
    const { result } = await started();
    await act(() => expect(result.current.loginWithKey("a@b.co", "k")).rejects.toThrow(message));
    expect(result.current.isAuthenticated).toBe(false);
    expect(shell.callsOf("store_api_key")).toEqual([]);
  });

  it("logout deletes the stored key and leaves config.toml alone", async () => {
    shell.on("clear_api_key", () => null);
    const { result } = await started("k", "me@example.com");
    await act(() => result.current.logout());
    expect(result.current).toMatchObject({ isAuthenticated: false, apiKey: null, email: null });
    expect(shell.commands()).toEqual(["get_api_key", "get_stored_email", "clear_api_key"]);
  });

  it("stays signed in when the key cannot be deleted", async () => {
    shell.fail("clear_api_key", "Platform secure storage failure: locked");
    const { result } = await started("k", "me@example.com");
    await act(() => expect(result.current.logout()).rejects.toThrow("locked"));
    expect(result.current.isAuthenticated).toBe(true);
  });

  it("sign-out lets no screen take a rewards answer read before it, for the same key signed in again", async () => {
    shell.on("clear_api_key", () => null);
    shell.on("check_auth", () => true);
    shell.on("read_config", () => ({ ...baseConfig(), api: { url: SERVICE, key: "k" } }));
    shell.on("fetch_rewards", () => ({ rewards: [], total_earned: "5", recent_breakdowns: null }));
    shell.on("fetch_points", () => ({ balance: 1 }));
    const { result } = await started("k", "me@example.com");
    const before = renderHook(() => useRewardsPoller());
    await waitFor(() => expect(before.result.current.balance).toBe(1));
    before.unmount();
    await act(() => result.current.logout());
    await act(() => result.current.loginWithKey("me@example.com", "k"));
    const after = renderHook(() => useRewardsPoller());
    await waitFor(() => expect(after.result.current.balance).toBe(1));
    expect(shell.callsOf("fetch_rewards")).toHaveLength(2);
  });

  it("updateKey holds the key at once and stores it, also without a known e-mail", async () => {
    const { result } = await started("k", null);
    await act(() => result.current.updateKey("rotated"));
    expect(result.current.apiKey).toBe("rotated");
    expect(shell.callsOf("store_api_key")).toEqual([{ key: "rotated", email: "" }]);
  });
});
