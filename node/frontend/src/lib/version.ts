/** The application's version, the same text the daemon reports. */
export const APP_VERSION = "0.3.3";
