import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen, within } from "@testing-library/react";
import { multiplierText, reasonClass, REWARD_ROW_HEIGHT, RewardsPage } from "../src/pages/RewardsPage";
import type { RewardInfo } from "../src/lib/types";
import { MISSING } from "../src/lib/format";
import { shell } from "./fakeShell";

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

const reward = (id: string, amount: string, reason = "observation", over: Partial<RewardInfo> = {}): RewardInfo => ({
  id,
  node_id: null,
  epoch: 412,
  amount,
  reason,
  status: "confirmed",
  tx_hash: null,
  created_at: "2025-03-14T12:00:05Z",
  ...over,
});

function service(rewards: RewardInfo[], balance: number, multiplier: number | null) {
  shell.on("read_config", () => ({ api: { url: "https://svc", key: "k1" } }));
  shell.on("fetch_rewards", () => ({
    rewards,
    total_earned: "0",
    multiplier: null,
    recent_breakdowns: multiplier == null ? [] : [{ amount: 1, reason: "observation", created_at: null, breakdown: { sdr_multiplier: multiplier } }],
  }));
  shell.on("fetch_points", () => ({ balance, history: [] }));
}

const balance = () => screen.getByText("POINTS BALANCE").parentElement!.textContent;
const multiplier = () => screen.getByText("SDR MULTIPLIER").parentElement!.textContent;

beforeEach(() => {
  shell.reset();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe("figures", () => {
  it.each([
    [null, "×1.0"],
    [1.25, "×1.3"],
    [2, "×2.0"],
  ])("multiplier %s reads %s", (m, text) => {
    expect(multiplierText(m)).toBe(text);
  });

  it.each([
    ["observation", "text-cyan bg-cyan/10"],
    ["streak_bonus", "text-amber bg-amber/10"],
    ["referral_earnings", "text-text-muted bg-text-muted/10"],
    ["beta_tester", "text-text-muted bg-surface"],
    ["constructor", "text-text-muted bg-surface"],
  ])("reason %s is drawn with %s", (reason, cls) => {
    expect(reasonClass(reason)).toBe(cls);
  });
});

describe("RewardsPage", () => {
  it("shows the balance, the multiplier and each reward in the order received", async () => {
    service(
      [reward("r1", "12.5"), reward("r2", "0.123456789", "mystery", { epoch: 9, status: "pending" }), reward("r3", "1500", "uptime")],
      1234.5,
      1.25,
    );
    render(<RewardsPage />);
    await advance(0);
    expect(balance()).toBe("POINTS BALANCE1,234.50ZVP");
    expect(multiplier()).toBe("SDR MULTIPLIER×1.3active");
    const list = screen.getByRole("region", { name: "RECENT REWARDS" });
    expect(within(list).getAllByRole("listitem").map((li) => li.textContent)).toEqual([
      "EP412observationconfirmed12.50 ZVP",
      "EP9mysterypending0.12345679 ZVP",
      "EP412uptimeconfirmed1,500.00 ZVP",
    ]);
  });

  it("shows the empty card after a successful refresh with no rewards", async () => {
    service([], 0, null);
    render(<RewardsPage />);
    await advance(0);
    expect(screen.getByText("No rewards yet")).toBeTruthy();
    expect(screen.getByText("Keep your node online and submitting observations to earn rewards")).toBeTruthy();
    expect(balance()).toBe("POINTS BALANCE0.00ZVP");
    expect(multiplier()).toBe("SDR MULTIPLIER×1.0active");
  });

  it.each([
    ["no key", () => shell.on("read_config", () => ({ api: { url: "https://svc", key: "" } })), "No API key configured"],
    [
      "an unclassified failure",
      () => {
        shell.on("read_config", () => ({ api: { url: "https://svc", key: "k" } }));
        shell.fail("fetch_rewards", "Fetch rewards failed (500): oops");
      },
      "Failed to fetch rewards (500): oops",
    ],
  ])("with %s shows only the error box", async (_, arrange, text) => {
    arrange();
    render(<RewardsPage />);
    await advance(0);
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(screen.queryByText("No rewards yet")).toBeNull();
    // Nothing the service sent: no zero either.
    expect(balance()).toBe(`POINTS BALANCE${MISSING}ZVP`);
  });

  it("keeps the last list and balance when a later refresh fails, and shows why", async () => {
    service([reward("r1", "12.5")], 50, 1.5);
    render(<RewardsPage />);
    await advance(0);
    shell.fail("fetch_rewards", "Fetch rewards failed (429): slow down");
    await advance(30_000);
    expect(screen.getByRole("alert").textContent).toBe("Rate limit reached — retrying shortly");
    expect(balance()).toBe("POINTS BALANCE50.00ZVP");
    expect(multiplier()).toBe("SDR MULTIPLIER×1.5active");
    expect(screen.getByText("12.50 ZVP")).toBeTruthy();
  });
});

describe("a long list", () => {
  const COUNT = 40_000;
  const VIEW = 540; // ten rows
  const many = () => Array.from({ length: COUNT }, (_, i) => reward(`r${i}`, "0.25", "observation", { epoch: COUNT - i }));

  // The content area the list scrolls in; jsdom lays nothing out, so the
  // view's height and where the list stands in it are given here: the
  // list starts 200 px below the view's top, above it the two cards.
  function laidOut() {
    const view = document.createElement("div");
    view.style.overflowY = "auto";
    document.body.appendChild(view);
    Object.defineProperty(view, "clientHeight", { configurable: true, value: VIEW });
    const rect = (top: number) => ({ top, bottom: top, left: 0, right: 0, width: 0, height: 0, x: 0, y: top, toJSON: () => ({}) });
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      if (this === view) return rect(0);
      if (this.tagName === "UL") return rect(200 - view.scrollTop);
      return rect(0);
    });
    const scrollTo = async (top: number) => {
      view.scrollTop = top;
      await act(async () => {
        view.dispatchEvent(new Event("scroll"));
      });
    };
    return { view, scrollTo };
  }

  const rows = () => screen.getAllByRole("listitem");
  const epochs = () => rows().map((li) => Number(/EP(\d+)/.exec(li.textContent ?? "")![1]));

  it("builds only the rows in view and keeps the height and order of all of them", async () => {
    service(many(), 0, null);
    const { view, scrollTo } = laidOut();
    render(<RewardsPage />, { container: view });
    await advance(0);
    const list = screen.getByRole("region", { name: "RECENT REWARDS" }).querySelector("ul")!;
    expect(list.style.height).toBe(`${COUNT * REWARD_ROW_HEIGHT}px`);
    // The top of the list: the rows from the first, in the order received.
    expect(rows().length).toBeLessThan(30);
    expect(epochs()).toEqual(Array.from({ length: rows().length }, (_, i) => COUNT - i));
    expect(rows()[0].getAttribute("aria-posinset")).toBe("1");
    expect(rows()[0].getAttribute("aria-setsize")).toBe(String(COUNT));

    // Halfway down: the rows under the view, each where it would stand among all.
    await scrollTo(200 + 20_000 * REWARD_ROW_HEIGHT);
    const first = Number(rows()[0].getAttribute("aria-posinset"));
    expect(first).toBeGreaterThan(19_980);
    expect(first).toBeLessThanOrEqual(20_001);
    expect(list.style.paddingTop).toBe(`${(first - 1) * REWARD_ROW_HEIGHT}px`);
    expect(epochs()).toEqual(Array.from({ length: rows().length }, (_, i) => COUNT - (first - 1) - i));
    expect(epochs()).toContain(COUNT - 20_000);
    expect(rows().length).toBeLessThan(30);

    // The end: the last reward is drawn, and no line under it.
    await scrollTo(200 + COUNT * REWARD_ROW_HEIGHT - VIEW);
    expect(rows().at(-1)!.textContent).toBe("EP1observationconfirmed0.25 ZVP");
    expect(rows().at(-1)!.getAttribute("aria-posinset")).toBe(String(COUNT));
    expect(rows().at(-1)!.className).not.toContain("border-b");
    expect(rows().at(-2)!.className).toContain("border-b");
    expect(rows().length).toBeLessThan(30);
  });
});
