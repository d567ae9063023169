// The one moment that tests which write a time run at, and the zone they
// read it in: noon in mid-June, so that a few seconds or minutes either side
// stay on the same day, and dates a year back carry their year.
export const TEST_ZONE = 'UTC';

/** 2026-06-15 12:00:00 in TEST_ZONE, in milliseconds. */
export const TEST_MOMENT_MS = Date.UTC(2026, 5, 15, 12, 0, 0);

/** The same moment in whole seconds, as the core's records write times. */
export const TEST_MOMENT = TEST_MOMENT_MS / 1000;
