// The bridge comes first: it defines the event entry point the shell calls.
import "./bridge";
import "./index.css";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { loadServiceOrigin } from "./lib/serviceOrigin";

void loadServiceOrigin().then(() => {
  createRoot(document.getElementById("root")!).render(<App />);
});
