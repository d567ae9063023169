// Download speed over a sliding window of samples.

export class RateMeter {
  readonly window: number;
  samples: Array<[time: number, done: number]> = [];

  constructor(window = 5) {
    this.window = window;
  }

  /** Adds a sample and gives bytes per second, or null until a second has passed. */
  add(time: number, done: number): number | null {
    const last = this.samples[this.samples.length - 1];
    // A download that went back (a restart) starts the measurement again.
    if (last && done < last[1]) this.samples = [];
    this.samples.push([time, done]);
    while (this.samples.length > 1 && this.samples[1]![0] <= time - this.window) this.samples.shift();
    const [t0, d0] = this.samples[0]!;
    return time - t0 >= 1 ? (done - d0) / (time - t0) : null;
  }
}
