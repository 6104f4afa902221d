import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen, within } from "@testing-library/react";
import { multiplierText, reasonClass, RewardsPage } from "../src/pages/RewardsPage";
import type { RewardInfo } from "../src/lib/types";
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
      "Failed to fetch rewards",
    ],
  ])("with %s shows only the error box", async (_, arrange, text) => {
    arrange();
    render(<RewardsPage />);
    await advance(0);
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(screen.queryByText("No rewards yet")).toBeNull();
    expect(balance()).toBe("POINTS BALANCE0.00ZVP");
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
