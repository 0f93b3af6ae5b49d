// Loading the settings at start-up: client.cfg turned into the run-time
// values, the proxy resolved, the assignment servers taken from the
// deployment section, and a user ID from machinedependent.dat or, when there
// is none, from the assignment server.
#ifndef TVX_CLIENT_LOAD_SETTINGS_H
#define TVX_CLIENT_LOAD_SETTINGS_H

enum : int {
  kSettingsLoaded = 0,
  kSettingsUnusable = -1,  // no readable client.cfg, bad proxy settings or no user ID
};

// Reads client.cfg into g_config and sets g_settings from it, logging what it
// found; repairs and saves the few keys it may repair. Runs on the main
// thread before any other thread starts.
int LoadSettings();

#endif  // TVX_CLIENT_LOAD_SETTINGS_H
