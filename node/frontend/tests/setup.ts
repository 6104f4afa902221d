import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";

// Waits end on their condition; the limit only matters on a loaded machine.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => cleanup());

// jsdom has no canvas; the map draws nothing there, quietly.
HTMLCanvasElement.prototype.getContext = (() => null) as unknown as typeof HTMLCanvasElement.prototype.getContext;
