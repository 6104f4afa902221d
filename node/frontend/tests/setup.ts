import { afterEach, beforeEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";
import { forgetKnownFigures } from "../src/state/knownFigures";
import { forgetRewardAnswers } from "../src/state/pollers";

// Waits end on their condition; the limit only matters on a loaded machine.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => cleanup());
// Each case starts as a new page does, with nothing read from the service before.
beforeEach(() => {
  forgetRewardAnswers();
  forgetKnownFigures();
});

// jsdom has no canvas; the map draws nothing there, quietly.
HTMLCanvasElement.prototype.getContext = (() => null) as unknown as typeof HTMLCanvasElement.prototype.getContext;
