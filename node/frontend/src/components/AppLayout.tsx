import type { ReactNode } from "react";
import { useLocation } from "react-router-dom";
import { useDaemonControl } from "../state/DaemonProcessControl";
import { Sidebar } from "./Sidebar";

export const PAGE_TITLES: Readonly<Record<string, string>> = {
  "/": "Dashboard",
  "/signals": "Signals",
  "/rewards": "Rewards",
  "/settings": "Settings",
};

/** The frame around every signed-in screen: rail, header, scrolling content. */
export function AppLayout({ children }: { children: ReactNode }) {
  const { isRunning } = useDaemonControl();
  const { pathname } = useLocation();
  const title = PAGE_TITLES[pathname] ?? "";
  return (
    <div className="flex h-screen w-full">
      <Sidebar daemonRunning={isRunning} />
      <div className="flex min-w-0 flex-1 flex-col overflow-hidden">
        <header className="flex h-[42px] shrink-0 items-center border-b border-border px-4">
          <h1 className="text-[13px] font-semibold text-text">{title}</h1>
        </header>
        <main className="min-h-0 flex-1 overflow-auto p-4">{children}</main>
      </div>
    </div>
  );
}
