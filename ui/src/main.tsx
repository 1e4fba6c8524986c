import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { App } from "./app/App";
import * as bridge from "./shared/bridge";
import { keepFocus } from "./shared/focus";
import "./index.css";

// Under a WebDriver session, let the end-to-end tests reach the bridge itself.
if (navigator.webdriver) Object.defineProperty(globalThis, "tamrelBridge", { value: Object.freeze({ ...bridge }) });

// The web view's own menu (reload, inspect, back) makes no sense in an application window; it is
// offered only where text can be edited, for cut, copy and paste.
window.addEventListener("contextmenu", (event) => {
  const target = event.target;
  const editable =
    target instanceof HTMLTextAreaElement ||
    (target instanceof HTMLInputElement && ["text", "search"].includes(target.type));
  if (!editable) event.preventDefault();
});

keepFocus();

const rootElement = document.getElementById("root");
if (rootElement === null) throw new Error('index.html has no element with id "root"');

createRoot(rootElement).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
