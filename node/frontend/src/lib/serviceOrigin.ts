import { serviceOrigin } from "../bridge";

// The backend's base URL is a build setting of the shell. It is read once
// before the first render, so every screen can use it synchronously.
let origin = "";

export async function loadServiceOrigin(): Promise<void> {
  try {
    origin = (await serviceOrigin()).replace(/\/+$/, "");
  } catch (e) {
    console.error("Service origin unavailable:", e);
  }
}

export function getServiceOrigin(): string {
  return origin;
}

/** For tests. */
export function setServiceOrigin(value: string): void {
  origin = value;
}
