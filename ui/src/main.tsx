import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { App } from "./App";
import * as bridge from "./bridge";
import "./index.css";

// Under a WebDriver session, let the end-to-end tests reach the bridge itself.
if (navigator.webdriver) Object.defineProperty(globalThis, "tamrelBridge", { value: Object.freeze({ ...bridge }) });

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
