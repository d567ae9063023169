// The launcher's own update: the status the core reports and the text of the
// last failed check or restart.
import { backend, normalizeError, subscribeUpdate, type Stop } from './bridge';
import { errorText } from './format';
import type { UpdateStatus } from './types';

export class UpdateState {
  status = $state<UpdateStatus>({ state: 'idle' });
  error = $state('');

  start(): Stop {
    return subscribeUpdate(
      (payload) => {
        this.status = payload;
      },
      () => {
        backend.updateStatus().then(
          (status) => {
            this.status = status;
          },
          () => {},
        );
      },
    );
  }

  check(): void {
    this.error = '';
    backend.checkUpdate().catch((failure: unknown) => {
      this.error = errorText(normalizeError(failure));
    });
  }

  async restart(): Promise<void> {
    this.error = '';
    try {
      await backend.restartToUpdate();
    } catch (failure) {
      this.error = errorText(normalizeError(failure));
    }
  }
}
