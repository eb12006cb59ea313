// Every test starts without a bridge and with empty local storage.
import { afterEach } from "vitest";

afterEach(() => {
  delete (window as { __OMVI__?: unknown }).__OMVI__;
  localStorage.clear();
});
