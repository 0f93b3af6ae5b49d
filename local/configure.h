// The interactive configuration: questions on the console that fill in
// client.cfg. Every question shows the current value as its default in
// brackets and Enter alone keeps it; an end of input counts as Enter, so a
// dialogue on a closed console ends with the values it found.
#ifndef TVX_LOCAL_CONFIGURE_H
#define TVX_LOCAL_CONFIGURE_H

// One pass through every question group, then the status page is written
// again. Returns 0.
int RunConfiguration();

// The question groups. Each saves client.cfg when it ends and returns the
// save's result; the advanced group saves only when the volunteer chose to
// change advanced options (and returns 0 otherwise).
int AskUserAndTeam();
int AskNetworking();
int AskAdvanced();

#endif  // TVX_LOCAL_CONFIGURE_H
