import { BrowserRouter } from "react-router-dom";
import { AppRoutes } from "./AppRoutes";
import { ErrorBoundary } from "./components/ErrorBoundary";
import { AuthSession } from "./state/AuthSession";
import { DaemonProcessControl } from "./state/DaemonProcessControl";
import { DaemonStatusHolder, SwitchesToDaemon } from "./state/DaemonStatus";
import { NetworkSupportController } from "./state/NetworkSupportController";
import { RtkController } from "./state/RtkController";

/** The shared holders, outermost first; each one may use those around it. */
export function App() {
  return (
    <ErrorBoundary>
      <BrowserRouter>
        <AuthSession>
          <DaemonProcessControl>
            <DaemonStatusHolder>
              <NetworkSupportController>
                <RtkController>
                  <SwitchesToDaemon />
                  <AppRoutes />
                </RtkController>
              </NetworkSupportController>
            </DaemonStatusHolder>
          </DaemonProcessControl>
        </AuthSession>
      </BrowserRouter>
    </ErrorBoundary>
  );
}
