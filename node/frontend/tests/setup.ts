import { afterEach, beforeEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";
import { forgetRewardAnswers } from "../src/state/pollers";

// Waits end on their condition; the limit only matters on a loaded machine.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => cleanup());
// Each case starts as a new page does, with no reward list read before.
beforeEach(() => forgetRewardAnswers());

// jsdom has no canvas; the map draws nothing there, quietly.
HTMLCanvasElement.prototype.getContext = (() => null) as unknown as typeof HTMLCanvasElement.prototype.getContext;
