import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { App } from "../src/App";
import { ErrorBoundary } from "../src/components/ErrorBoundary";
import { KEYRING_NOT_UNLOCKED, KEYRING_WAITING, UNLOCK_PROMPT_EVENT } from "../src/state/AuthSession";
import { DaemonProcessControl, useDaemonProcess } from "../src/state/DaemonProcessControl";
import { deferred, shell } from "./fakeShell";

function openAt(path: string, key: string | null = "k1") {
  window.history.replaceState(null, "", path);
  shell.on("get_api_key", () => key);
  shell.on("get_stored_email", () => (key ? "me@example.com" : null));
  return render(<App />);
}

const header = () => screen.getByRole("banner");

beforeEach(() => {
  shell.reset();
  shell.on("clear_api_key", () => null);
});

describe("route guard", () => {
  it("shows Loading... until the stored key is read, then the sign-in screen", async () => {
    const key = deferred<string | null>();
    shell.on("get_api_key", () => key.promise);
    shell.on("get_stored_email", () => null);
    window.history.replaceState(null, "", "/");
    render(<App />);
    expect(screen.getByText("Loading...")).toBeTruthy();
    key.resolve(null);
    await screen.findByRole("tab", { name: "Login" });
    expect(window.location.pathname).toBe("/login");
  });

  it("says it waits for the keyring while the owner is at its prompt, then opens the dashboard", async () => {
    const key = deferred<string | null>();
    shell.on("get_api_key", () => key.promise);
    shell.on("get_stored_email", () => "me@example.com");
    window.history.replaceState(null, "", "/");
    render(<App />);
    act(() => shell.emit(UNLOCK_PROMPT_EVENT, null));
    expect(await screen.findByText(KEYRING_WAITING)).toBeTruthy();
    expect(screen.queryByText("Loading...")).toBeNull();
    key.resolve("k1");
    await screen.findByRole("navigation", { name: "Main" });
    expect(window.location.pathname).toBe("/");
  });

  it("says a dismissed prompt beside the sign-in form, and tries again on request", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    shell.fail("get_api_key", "Platform secure storage failure: the keyring was not unlocked");
    shell.on("get_stored_email", () => "me@example.com");
    window.history.replaceState(null, "", "/");
    render(<App />);
    const note = await screen.findByTestId("stored-sign-in");
    expect(note.textContent).toBe(`${KEYRING_NOT_UNLOCKED}Try again`);
    expect(window.location.pathname).toBe("/login");
    expect(screen.getByRole("tab", { name: "Login" })).toBeTruthy();

    // The owner unlocks this time: the prompt's word, then the key.
    const key = deferred<string | null>();
    shell.on("get_api_key", () => {
      setTimeout(() => shell.emit(UNLOCK_PROMPT_EVENT, null), 0);
      return key.promise;
    });
    await userEvent.click(within(note).getByRole("button", { name: "Try again" }));
    await waitFor(() => expect(screen.getByTestId("stored-sign-in").textContent).toBe(KEYRING_WAITING));
    key.resolve("k1");
    await screen.findByRole("navigation", { name: "Main" });
    expect(window.location.pathname).toBe("/");
  });

  it.each([
    ["/setup", null, "/login"],
    ["/settings", null, "/login"],
  ])("sends %s to the sign-in screen when signed out", async (path, key, expected) => {
    openAt(path, key);
    await screen.findByRole("tab", { name: "Login" });
    expect(window.location.pathname).toBe(expected);
  });

  it("shows the setup wizard without the rail when signed in", async () => {
    openAt("/setup");
    await screen.findByText("Tier 1 node setup");
    expect(screen.queryByRole("navigation", { name: "Main" })).toBeNull();
  });
});

describe("frame", () => {
  it.each([
    ["/", "Dashboard", "Dashboard"],
    ["/signals", "Signals", "Signals"],
    ["/rewards", "Rewards", "Rewards"],
    ["/settings", "Settings", "Settings"],
    ["/settings/sdr", "", "Settings"],
  ])("at %s titles the header %j and marks %s active", async (path, title, active) => {
    openAt(path);
    const nav = await screen.findByRole("navigation", { name: "Main" });
    expect(header().textContent).toBe(title);
    const current = within(nav).getAllByRole("link").filter((a) => a.getAttribute("aria-current") === "page");
    // An unknown path below a rail item keeps that item lit; the header stays empty.
    expect(current.map((a) => a.getAttribute("aria-label"))).toEqual([active]);
  });

  it("shows the not-found screen for an unknown path, and leads back to the dashboard", async () => {
    openAt("/nowhere");
    await screen.findByText("404");
    expect(header().textContent).toBe("");
    const nav = screen.getByRole("navigation", { name: "Main" });
    expect(within(nav).queryAllByRole("link").filter((a) => a.getAttribute("aria-current"))).toEqual([]);
    await userEvent.click(screen.getByRole("link", { name: "Back to Dashboard" }));
    expect(window.location.pathname).toBe("/");
    expect(header().textContent).toBe("Dashboard");
  });

  it("signs out from the rail at once", async () => {
    openAt("/rewards");
    await userEvent.click(await screen.findByRole("button", { name: "Sign out" }));
    await screen.findByRole("tab", { name: "Login" });
    expect(window.location.pathname).toBe("/login");
    expect(shell.commands()).toContain("clear_api_key");
  });

  it("says on screen that a sign-out failed, and signs out once at a time", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const cleared = deferred<null>();
    shell.on("clear_api_key", () => cleared.promise);
    openAt("/rewards");
    const button = await screen.findByRole("button", { name: "Sign out" });
    await userEvent.click(button);
    await userEvent.click(button);
    expect(shell.callsOf("clear_api_key")).toHaveLength(1);
    cleared.reject(new Error("Couldn't access platform secure storage: the keyring did not answer within 10 s"));
    const note = await screen.findByText(/^Sign-out failed/);
    expect(note.closest("[role=alert]")).not.toBeNull();
    expect(note.textContent).toBe(
      "Sign-out failed: you are still signed in (Couldn't access platform secure storage: the keyring did not answer within 10 s). Try again.",
    );
    expect(window.location.pathname).toBe("/rewards");
    // A sign-out that then goes through takes the note away with the screen.
    shell.on("clear_api_key", () => null);
    await userEvent.click(button);
    await screen.findByRole("tab", { name: "Login" });
    expect(screen.queryByText(/Sign-out failed/)).toBeNull();
  });

  it("shows the version in the rail", async () => {
    openAt("/");
    const nav = await screen.findByRole("navigation", { name: "Main" });
    expect(within(nav).getByText("0.3.3")).toBeTruthy();
  });
});

describe("start action", () => {
  it("switches the scanner on when the application starts at login", async () => {
    shell.on("plugin:autostart|is_enabled", () => true);
    shell.on("start_daemon_scanning", () => ({ message: "Scanner started" }));
    openAt("/");
    await waitFor(() => expect(shell.commands()).toContain("start_daemon_scanning"));
    expect(shell.callsOf("plugin:shell|spawn")).toEqual([]);
  });

  it("does nothing more otherwise", async () => {
    openAt("/");
    await screen.findByRole("navigation", { name: "Main" });
    expect(shell.commands()).not.toContain("start_daemon_scanning");
  });

  it("only logs a failure", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.on("plugin:autostart|is_enabled", () => true);
    shell.fail("start_daemon_scanning", "Scanner start failed: error sending request");
    openAt("/");
    await waitFor(() => expect(error).toHaveBeenCalledWith("Daemon auto-launch failed:", expect.anything()));
    expect(screen.getByRole("navigation", { name: "Main" })).toBeTruthy();
  });
});

describe("ErrorBoundary", () => {
  function Breaker() {
    const { start, isRunning } = useDaemonProcess();
    const [broken, setBroken] = useState(false);
    if (broken) throw new Error("render failed here");
    return (
      <div>
        <span>{isRunning ? "running" : "stopped"}</span>
        <button onClick={() => void start()}>start</button>
        <button onClick={() => setBroken(true)}>break</button>
      </div>
    );
  }

  it("replaces the content, stops the window's daemon and recovers with fresh holders", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    shell.on("plugin:shell|spawn", () => ({ pid: 77 }));
    shell.on("plugin:shell|kill", () => null);
    render(
      <ErrorBoundary>
        <DaemonProcessControl>
          <Breaker />
        </DaemonProcessControl>
      </ErrorBoundary>,
    );
    await userEvent.click(screen.getByText("start"));
    await screen.findByText("running");

    await userEvent.click(screen.getByText("break"));
    expect(screen.getByRole("heading", { name: "Something went wrong" })).toBeTruthy();
    expect(screen.getByText("An error occurred rendering this view. Click Try again to recover.")).toBeTruthy();
    expect(screen.getByText("Error details")).toBeTruthy();
    expect(screen.getByText(/render failed here/).textContent).toContain("Stack:");
    expect(shell.callsOf("plugin:shell|kill")).toEqual([{ pid: 77 }]);
    expect(console.error).toHaveBeenCalledWith("Error caught by boundary:", expect.any(Error), expect.any(String));

    await act(() => userEvent.click(screen.getByRole("button", { name: "Try again" })));
    expect(screen.getByText("stopped")).toBeTruthy();
  });
});
