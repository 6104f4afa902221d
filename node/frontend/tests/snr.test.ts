import { describe, expect, it } from "vitest";
import { snrText } from "../src/lib/snr";

describe("SNR as the screens show it", () => {
  it.each<[number | null | undefined, string]>([
    [25, "25 dB"],
    [0, "0 dB"],
    [-0, "0 dB"],
    [-3, "-3 dB"],
    [45, "45 dB"],
    [15.334722518920898, "15.3 dB"],
    [14.5, "14.5 dB"],
    [7.25, "7.3 dB"],
    [25.04, "25.0 dB"],
    [9.96, "10.0 dB"],
    [-2.04, "-2.0 dB"],
    [-0.04, "0.0 dB"],
    [0.04, "0.0 dB"],
    [null, "--"],
    [undefined, "--"],
    [Number.NaN, "--"],
    [Number.POSITIVE_INFINITY, "--"],
  ])("%s reads %j", (snr, text) => {
    expect(snrText(snr)).toBe(text);
  });
});
