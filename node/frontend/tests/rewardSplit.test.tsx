import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { canSave, clampPct, RewardSplitSection } from "../src/pages/settings/RewardSplitSection";
import { forgetSplitWrites, SPLIT_RETRY_MS, SPLIT_SETTLE_MS } from "../src/state/useNodeSplit";
import { CONFIG_DIR, deferred, shell } from "./fakeShell";

type Split = { split_pct: number; recipient_email: string; label: string; recipient_linked: boolean };
let stored: Split | null;
let key: string;

beforeEach(() => {
  forgetSplitWrites();
  shell.reset();
  stored = null;
  key = "file-key";
  shell.on("read_config", () => ({ api: { url: "https://service.test", key } }));
  shell.on("fetch_node_split", () => ({ split: stored }));
  shell.on("update_node_split", ({ splitPct, recipientEmail, label }) => {
    stored = { split_pct: splitPct as number, recipient_email: String(recipientEmail).trim(), label: label as string, recipient_linked: false };
    return { split: stored };
  });
  shell.on("delete_node_split", () => ((stored = null), {}));
});

async function section(nodeId: string | null = "node-1") {
  render(<RewardSplitSection nodeId={nodeId} />);
  if (nodeId) await waitFor(() => expect(shell.callsOf("fetch_node_split")).toHaveLength(1));
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("form rules", () => {
  it.each([
    ["0", 1],
    ["150", 99],
    ["", 1],
    ["x", 1],
    ["42", 42],
  ])("a typed share %j is %d", (text, pct) => {
    expect(clampPct(text)).toBe(pct);
  });

  it.each([
    [50, "a@bc", false],
    [50, "a@bcd", true],
    [50, "  a@bc  ", false],
    [50, "abcdef", false],
    [0, "host@example.com", false],
    [100, "host@example.com", false],
    [99, "host@example.com", true],
  ])("%d%% to %j can be saved: %s", (pct, email, ok) => {
    expect(canSave(pct, email)).toBe(ok);
  });
});

describe("RewardSplitSection", () => {
  it("says so when there is no node, and asks nothing", async () => {
    await section(null);
    expect(screen.getByText("No node registered.")).toBeTruthy();
    expect(shell.callsOf("read_config")).toEqual([]);
  });

  it("loads the split with the file's key and service for this node", async () => {
    await section("node/1");
    expect(shell.callsOf("read_config")).toEqual([{ path: `${CONFIG_DIR}/config.toml` }]);
    expect(shell.callsOf("fetch_node_split")).toEqual([{ apiUrl: "https://service.test", apiKey: "file-key", nodeId: "node/1" }]);
    await screen.findByText("All rewards go to you.");
  });

  it("claims nothing about where the rewards go before the service has said: loading, then its failure", async () => {
    const answer = deferred();
    shell.on("fetch_node_split", () => answer.promise);
    await section();
    expect(screen.getByText("Loading split...")).toBeTruthy();
    answer.reject("error sending request for url (https://service.test/api/nodes/node-1/split)");
    await screen.findByText("Network unavailable — check your connection");
    expect(screen.queryByText("All rewards go to you.")).toBeNull();
    expect(screen.queryByText("Loading split...")).toBeNull();
  });

  it("draws a split of 30 % with no label as 70 % yours and 30 % the host's", async () => {
    stored = { split_pct: 30, recipient_email: "host@example.com", label: "", recipient_linked: false };
    await section();
    await screen.findByText("You: 70%");
    expect(screen.getByText("Host: 30%")).toBeTruthy();
    const [mine, theirs] = Array.from(screen.getByTestId("split-bar").children) as HTMLElement[];
    expect([mine.style.width, theirs.style.width]).toEqual(["70%", "30%"]);
    expect(screen.getByText(/Host hasn't joined Zilvane yet/)).toBeTruthy();
  });

  it("configures a split: 50 % to start, the label cut at 64 and blank labels saved as Host", async () => {
    await section();
    const u = userEvent.setup();
    await u.click(await screen.findByRole("button", { name: "Configure" }));
    expect((screen.getByLabelText("Allocation % (1–99)") as HTMLInputElement).value).toBe("50");
    expect(button("Save").disabled).toBe(true);
    await u.type(screen.getByLabelText("Recipient Email"), "  a@bc");
    expect(button("Save").disabled).toBe(true);
    await u.type(screen.getByLabelText("Recipient Email"), "d ");
    expect(button("Save").disabled).toBe(false);
    await u.type(screen.getByLabelText("Label (optional, ≤64 chars)"), "x".repeat(70));
    expect((screen.getByLabelText("Label (optional, ≤64 chars)") as HTMLInputElement).value).toBe("x".repeat(64));
    await u.clear(screen.getByLabelText("Label (optional, ≤64 chars)"));
    await u.type(screen.getByLabelText("Label (optional, ≤64 chars)"), "   ");
    await u.click(button("Save"));
    await screen.findByText("You: 50%");
    expect(shell.callsOf("update_node_split")).toEqual([
      { apiUrl: "https://service.test", apiKey: "file-key", nodeId: "node-1", splitPct: 50, recipientEmail: "a@bcd", label: "Host" },
    ]);
  });

  it.each([
    ["the service refuses it", "Update node split failed (500): database down", "Failed to save split configuration (500): database down"],
    ["the service answers with a page", "Update node split failed (503)", "Failed to save split configuration (503)"],
    // Nothing went out: not sent is not unconfirmed.
    ["the connection timed out",
      "Update node split failed: error sending request for url (https://service.test/api/nodes/node-1/split): Connection timed out after 10001 milliseconds",
      "Network unavailable — check your connection"],
  ])("keeps the editor open with the failure's sentence when a save fails: %s", async (_, reason, shown) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.fail("update_node_split", reason);
    await section();
    const u = userEvent.setup();
    await u.click(await screen.findByRole("button", { name: "Configure" }));
    await u.type(screen.getByLabelText("Recipient Email"), "host@example.com");
    await u.click(button("Save"));
    await screen.findByText(shown);
    expect(screen.getByLabelText("Recipient Email")).toBeTruthy();
    expect(screen.queryByText(/did not confirm/)).toBeNull();
    expect(shell.callsOf("fetch_node_split")).toHaveLength(1);
    expect(error).toHaveBeenCalledWith("Save failed:", reason);
  });

  // A form offered now would replace a split the owner cannot see.
  it.each([
    ["no key is configured", () => (key = ""), "No API key configured", 0],
    ["the service cannot be reached", () => shell.fail("fetch_node_split", "error sending request for url (https://service.test/api/nodes/node-1/split): Connection refused"),
      "Network unavailable — check your connection", 1],
    ["the service does not answer in time", () => shell.fail("fetch_node_split", "error sending request for url (https://service.test/api/nodes/node-1/split): Operation timed out after 10001 milliseconds with 0 bytes received"),
      "Network unavailable — check your connection", 1],
  ])("offers no new split while it cannot be read, because %s, and reads it again on Try again", async (_, failing, shown, asked) => {
    stored = { split_pct: 20, recipient_email: "friend@example.org", label: "Host", recipient_linked: true };
    failing();
    render(<RewardSplitSection nodeId="node-1" />);
    await screen.findByText(shown);
    expect(shell.callsOf("fetch_node_split")).toHaveLength(asked);
    expect(screen.queryByRole("button", { name: "Configure" })).toBeNull();
    expect(screen.queryByText("All rewards go to you.")).toBeNull();
    key = "file-key";
    shell.on("fetch_node_split", () => ({ split: stored }));
    await userEvent.click(button("Try again"));
    await screen.findByText("Host: 20%");
    expect(screen.queryByText(shown)).toBeNull();
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
  });

  // A change whose answer did not come in time after it was sent: the
  // service made it here, as a slow service may.
  const late = (apply: () => unknown) => () => {
    apply();
    throw new Error("Update node split failed: error sending request for url (https://service.test/api/nodes/node-1/split): Operation timed out after 10001 milliseconds with 0 bytes received");
  };
  const SAVE_UNCONFIRMED = "The service did not confirm the new split in time; it may still arrive there.";
  const REMOVAL_UNCONFIRMED = "The service did not confirm the removal of the split in time; it may still arrive there.";
  const NEW_SPLIT = { split_pct: 30, recipient_email: "other@example.org", label: "Host", recipient_linked: false };
  it.each([
    ["save", "update_node_split", () => (stored = NEW_SPLIT), SAVE_UNCONFIRMED, "Host: 30%"],
    ["removal", "delete_node_split", () => (stored = null), REMOVAL_UNCONFIRMED, "All rewards go to you."],
  ])("a %s not answered in time is neither failed nor done: the split is read again", async (_, command, apply, notice, after) => {
    stored = { split_pct: 20, recipient_email: "friend@example.org", label: "Aunt", recipient_linked: true };
    const reread = deferred();
    await section();
    const u = userEvent.setup();
    await screen.findByText("Aunt: 20%");
    shell.on(command, late(apply));
    shell.on("fetch_node_split", () => reread.promise);
    if (command === "update_node_split") {
      await u.click(button("Edit"));
      fireEvent.change(screen.getByLabelText("Allocation % (1–99)"), { target: { value: "30" } });
      await u.clear(screen.getByLabelText("Recipient Email"));
      await u.type(screen.getByLabelText("Recipient Email"), "other@example.org");
      await u.clear(screen.getByLabelText("Label (optional, ≤64 chars)"));
      await u.click(button("Save"));
    } else {
      await u.click(button("Remove split"));
      await u.click(button("Confirm remove"));
    }
    await screen.findByText(notice);
    // The form is closed, and neither the old split nor a new form is offered while the service is asked.
    expect(screen.queryByRole("button", { name: "Save" })).toBeNull();
    expect(screen.queryByText("Aunt: 20%")).toBeNull();
    expect(screen.queryByRole("button", { name: "Configure" })).toBeNull();
    expect(screen.queryByText(/Failed to|Network unavailable/)).toBeNull();
    expect(screen.getByText("Loading split...")).toBeTruthy();
    await waitFor(() => expect(shell.callsOf("fetch_node_split")).toHaveLength(2));
    reread.resolve({ split: stored });
    await screen.findByText(after);
    // The read shows the change made: nothing is unconfirmed any more.
    expect(screen.queryByText(notice)).toBeNull();
  });

  it("removes only after the confirmation, and a failure keeps the confirmation armed", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    stored = { split_pct: 20, recipient_email: "host@example.com", label: "Aunt", recipient_linked: true };
    await section();
    const u = userEvent.setup();
    await screen.findByText("Aunt: 20%");
    expect(screen.queryByRole("button", { name: "Confirm remove" })).toBeNull();
    await u.click(button("Remove split"));
    shell.fail("delete_node_split", "Delete node split failed (429): slow down");
    await u.click(button("Confirm remove"));
    await waitFor(() => expect(button("Confirm remove").disabled).toBe(false));
    expect(screen.getByText("Aunt: 20%")).toBeTruthy();
    shell.on("delete_node_split", () => ((stored = null), {}));
    await u.click(button("Confirm remove"));
    await screen.findByText("All rewards go to you.");
  });

  it("edits an existing split starting from its values", async () => {
    stored = { split_pct: 35, recipient_email: "host@example.com", label: "Aunt", recipient_linked: true };
    await section();
    await userEvent.click(await screen.findByRole("button", { name: "Edit" }));
    expect((screen.getByLabelText("Allocation % (1–99)") as HTMLInputElement).value).toBe("35");
    expect((screen.getByLabelText("Recipient Email") as HTMLInputElement).value).toBe("host@example.com");
    expect((screen.getByLabelText("Label (optional, ≤64 chars)") as HTMLInputElement).value).toBe("Aunt");
  });
});

// The service holds a change past the call's limit and makes it later; its
// reads answer meanwhile with what it held before.
describe("a change the service answered late", () => {
  const TIMED_OUT =
    "Update node split failed: error sending request for url (https://service.test/api/nodes/node-1/split): Operation timed out after 10001 milliseconds with 0 bytes received";
  const OLD = { split_pct: 20, recipient_email: "friend@example.org", label: "Aunt", recipient_linked: true };
  const NEW = { split_pct: 41, recipient_email: "other@example.org", label: "Aunt", recipient_linked: true };
  const SAVE_UNCONFIRMED = "The service did not confirm the new split in time; it may still arrive there.";
  const REMOVAL_UNCONFIRMED = "The service did not confirm the removal of the split in time; it may still arrive there.";
  const SAVE_NOT_APPLIED = "The service did not apply the new split: it holds the split shown here.";
  const REMOVAL_NOT_APPLIED = "The service did not apply the removal of the split: it holds the split shown here.";

  let landed: () => void;
  let u: ReturnType<typeof userEvent.setup>;
  beforeEach(() => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    u = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    stored = OLD;
  });
  afterEach(() => vi.useRealTimers());
  const after = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

  /** Sends the change; the call gives up, and the service makes it only when `landed()` is called. */
  async function sendLate(kind: "save" | "removal") {
    const command = kind === "save" ? "update_node_split" : "delete_node_split";
    landed = () => (stored = kind === "save" ? NEW : null);
    shell.on(command, () => {
      throw new Error(TIMED_OUT);
    });
    await screen.findByText("Aunt: 20%");
    if (kind === "save") {
      await u.click(button("Edit"));
      fireEvent.change(screen.getByLabelText("Allocation % (1–99)"), { target: { value: "41" } });
      await u.clear(screen.getByLabelText("Recipient Email"));
      await u.type(screen.getByLabelText("Recipient Email"), "other@example.org");
      await u.click(button("Save"));
    } else {
      await u.click(button("Remove split"));
      await u.click(button("Confirm remove"));
    }
  }

  const writesOffered = () =>
    ["Edit", "Remove split", "Configure"].some((name) => {
      const b = screen.queryByRole("button", { name }) as HTMLButtonElement | null;
      return b !== null && !b.disabled;
    });

  it.each([
    ["save", SAVE_UNCONFIRMED, "Aunt: 41%"],
    ["removal", REMOVAL_UNCONFIRMED, "All rewards go to you."],
  ] as const)("a %s is read again until a read shows it, then the note clears", async (kind, note, made) => {
    await section();
    await sendLate(kind);
    // The first read back still shows the old split: the change is not known yet.
    await screen.findByText("Aunt: 20%");
    expect(screen.getByText(note)).toBeTruthy();
    expect(writesOffered()).toBe(false);
    const reads = shell.callsOf("fetch_node_split").length;
    await after(SPLIT_RETRY_MS);
    expect(shell.callsOf("fetch_node_split").length).toBeGreaterThan(reads);
    expect(screen.getByText(note)).toBeTruthy();
    landed();
    await after(SPLIT_RETRY_MS);
    await screen.findByText(made);
    expect(screen.queryByText(note)).toBeNull();
    expect(writesOffered()).toBe(true);
    // Known now: no more reads.
    const settled = shell.callsOf("fetch_node_split").length;
    await after(3 * SPLIT_RETRY_MS);
    expect(shell.callsOf("fetch_node_split")).toHaveLength(settled);
  });

  it.each([
    ["save", SAVE_UNCONFIRMED, SAVE_NOT_APPLIED],
    ["removal", REMOVAL_UNCONFIRMED, REMOVAL_NOT_APPLIED],
  ] as const)("a %s that never shows is said plainly not applied once long enough has passed", async (kind, note, notApplied) => {
    await section();
    await sendLate(kind);
    await screen.findByText(note);
    await after(SPLIT_SETTLE_MS + SPLIT_RETRY_MS);
    await screen.findByText(notApplied);
    expect(screen.queryByText(note)).toBeNull();
    expect(screen.getByText("Aunt: 20%")).toBeTruthy();
    // The owner may try again now, and nothing more is asked.
    expect(writesOffered()).toBe(true);
    const reads = shell.callsOf("fetch_node_split").length;
    await after(3 * SPLIT_RETRY_MS);
    expect(shell.callsOf("fetch_node_split")).toHaveLength(reads);
  });

  it("a visit after leaving reads again and keeps saying the save is unconfirmed until it shows", async () => {
    const first = render(<RewardSplitSection nodeId="node-1" />);
    await sendLate("save");
    await screen.findByText(SAVE_UNCONFIRMED);
    first.unmount();
    await after(10_000);
    render(<RewardSplitSection nodeId="node-1" />);
    await screen.findByText("Aunt: 20%");
    expect(screen.getByText(SAVE_UNCONFIRMED)).toBeTruthy();
    landed();
    await after(SPLIT_RETRY_MS);
    await screen.findByText("Aunt: 41%");
    expect(screen.queryByText(SAVE_UNCONFIRMED)).toBeNull();
  });

  it("offers no edit while a removal is out, nor after it went unconfirmed", async () => {
    const removal = deferred();
    shell.on("delete_node_split", () => removal.promise);
    await section();
    await screen.findByText("Aunt: 20%");
    await u.click(button("Remove split"));
    await u.click(button("Confirm remove"));
    expect(button("Edit").disabled).toBe(true);
    removal.reject(new Error(TIMED_OUT));
    await screen.findByText(REMOVAL_UNCONFIRMED);
    await screen.findByText("Aunt: 20%");
    expect(button("Edit").disabled).toBe(true);
    expect(shell.callsOf("update_node_split")).toEqual([]);
  });
});

describe("another node", () => {
  it("drops the old node's split at once, and a failed read for the new one offers nothing of it", async () => {
    stored = { split_pct: 20, recipient_email: "friend@example.org", label: "Aunt", recipient_linked: true };
    const view = render(<RewardSplitSection nodeId="node-1" />);
    await screen.findByText("Aunt: 20%");
    const read = deferred();
    shell.on("fetch_node_split", () => read.promise);
    view.rerender(<RewardSplitSection nodeId="node-2" />);
    expect(screen.queryByText("Aunt: 20%")).toBeNull();
    expect(screen.queryByRole("button", { name: "Edit" })).toBeNull();
    read.reject("error sending request for url (https://service.test/api/nodes/node-2/split): Connection refused");
    await screen.findByText("Network unavailable — check your connection");
    expect(screen.queryByText("Aunt: 20%")).toBeNull();
    for (const name of ["Edit", "Remove split", "Configure"]) expect(screen.queryByRole("button", { name })).toBeNull();
  });
});
