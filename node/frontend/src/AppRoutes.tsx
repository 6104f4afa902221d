import { useEffect } from "react";
import { Route, Routes } from "react-router-dom";
import { autostart } from "./bridge";
import { AppLayout } from "./components/AppLayout";
import { RequireAuth } from "./components/RequireAuth";
import { commands } from "./lib/commands";
import { DashboardPage } from "./pages/DashboardPage";
import { LoginPage } from "./pages/LoginPage";
import { NotFoundPage } from "./pages/NotFoundPage";
import { RewardsPage } from "./pages/RewardsPage";
import { SettingsPage } from "./pages/SettingsPage";
import { SetupWizard } from "./pages/setup/SetupWizard";
import { SignalsPage } from "./pages/SignalsPage";

/**
 * When the system starts the application at log-in, the daemon is likely
 * already up from the same log-in: switch its scanner on. The side program
 * is not started here.
 */
async function startAction(): Promise<void> {
  try {
    if (await autostart.isEnabled()) await commands.start_daemon_scanning();
  } catch (e) {
    console.error("Daemon auto-launch failed:", e);
  }
}

export function AppRoutes() {
  useEffect(() => {
    void startAction();
  }, []);

  return (
    <Routes>
      <Route path="/login" element={<LoginPage />} />
      <Route
        path="/setup"
        element={
          <RequireAuth>
            <SetupWizard />
          </RequireAuth>
        }
      />
      <Route
        path="*"
        element={
          <RequireAuth>
            <AppLayout>
              <Routes>
                <Route path="/" element={<DashboardPage />} />
                <Route path="/signals" element={<SignalsPage />} />
                <Route path="/rewards" element={<RewardsPage />} />
                <Route path="/settings" element={<SettingsPage />} />
                <Route path="*" element={<NotFoundPage />} />
              </Routes>
            </AppLayout>
          </RequireAuth>
        }
      />
    </Routes>
  );
}
