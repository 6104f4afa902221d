import { NavLink } from "react-router-dom";
import { LayoutDashboard, LogOut, Radio, Settings, Trophy, type LucideIcon } from "lucide-react";
import { useSignOut } from "../state/useSignOut";
import { StatusDot } from "./StatusDot";
import { APP_VERSION } from "../lib/version";

interface NavItem {
  label: string;
  to: string;
  icon: LucideIcon;
  /** Active on this path only, not on paths below it. */
  exact?: boolean;
}

export const NAV_ITEMS: readonly NavItem[] = [
  { label: "Dashboard", to: "/", icon: LayoutDashboard, exact: true },
  { label: "Signals", to: "/signals", icon: Radio },
  { label: "Rewards", to: "/rewards", icon: Trophy },
  { label: "Settings", to: "/settings", icon: Settings },
];

export function Sidebar({ daemonRunning }: { daemonRunning: boolean }) {
  const { signOut, signingOut, failure: signOutError, dismiss } = useSignOut();
  return (
    <nav aria-label="Main" className="flex w-[50px] shrink-0 flex-col items-center border-r border-border bg-bg-sidebar">
      <div className="flex w-full justify-center border-b border-border py-3">
        <span className="text-[11px] font-bold tracking-[0.15em] text-amber" aria-label="Zilvane">
          ⬡
        </span>
      </div>

      <div className="flex flex-col items-center gap-1 py-2">
        {NAV_ITEMS.map(({ label, to, icon: Icon, exact }) => (
          <NavLink
            key={to}
            to={to}
            end={exact}
            title={label}
            aria-label={label}
            className={({ isActive }) =>
              `relative flex h-[34px] w-[34px] items-center justify-center rounded-[5px] transition-colors ${
                isActive ? "bg-amber/10 text-amber" : "text-text-muted hover:bg-surface hover:text-text"
              }`
            }
          >
            {({ isActive }) => (
              <>
                {isActive && (
                  <span
                    aria-hidden="true"
                    className="absolute top-1/2 left-0 h-4 w-0.5 -translate-y-1/2 rounded-r-[2px] bg-amber"
                  />
                )}
                <Icon size={18} />
              </>
            )}
          </NavLink>
        ))}
      </div>

      <div className="mt-auto flex w-full flex-col items-center gap-2 border-t border-border py-3">
        <span title={daemonRunning ? "Daemon running" : "Daemon not running"} className="flex">
          <StatusDot size={6} dim={!daemonRunning} />
        </span>
        <button
          type="button"
          onClick={signOut}
          disabled={signingOut}
          title="Sign out"
          aria-label="Sign out"
          className="flex h-[34px] w-[34px] items-center justify-center rounded-[5px] text-text-muted transition-colors hover:text-error disabled:opacity-50"
        >
          <LogOut size={16} />
        </button>
        {signOutError && (
          <div
            role="alert"
            className="fixed bottom-3 left-[58px] z-50 flex max-w-sm items-start gap-3 rounded-md border border-error/40 bg-bg-card p-3 text-[12px] text-error shadow-lg"
          >
            <span>{signOutError}</span>
            <button type="button" onClick={dismiss} className="text-text-muted hover:text-text">
              Dismiss
            </button>
          </div>
        )}
        <span className="text-[8px] text-text-dim">{APP_VERSION}</span>
      </div>
    </nav>
  );
}
