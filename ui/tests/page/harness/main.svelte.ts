// Mounts one shared component with properties that the page test sets, for
// tests in the browser. The stand-in page interface is already in place.
import { mount, type Component } from 'svelte';
import '../../../src/app.css';
import Avatar from '../../../src/views/components/Avatar.svelte';
import CodeForm from '../../../src/views/components/CodeForm.svelte';
import ReleaseNotesView from '../../../src/views/components/ReleaseNotesView.svelte';
import Toggle from '../../../src/views/components/Toggle.svelte';
import CropperHost from './CropperHost.svelte';
import StyleSample from './StyleSample.svelte';
import UsernameHost from './UsernameHost.svelte';

const components: Record<string, Component<any>> = {
  Avatar,
  CodeForm,
  ReleaseNotesView,
  Toggle,
  PictureCropper: CropperHost,
  UsernameField: UsernameHost,
  StyleSample,
};

export interface Harness {
  /** Mounts a component; function properties named in `recorders` record their calls in `log`. */
  mount(name: string, props: Record<string, unknown>, recorders?: Record<string, RecorderMode>): void;
  set(key: string, value: unknown): void;
  log: Array<{ name: string; args: unknown[] }>;
  /** Settles the calls of recorders in 'hold' mode, oldest first. */
  settle(name: string, outcome: 'resolve' | 'reject', value?: unknown): void;
  exports: Record<string, (...args: unknown[]) => unknown>;
}

/** 'value': returns undefined; 'hold': returns a promise the test settles. */
export type RecorderMode = 'value' | 'hold';

const props = $state<Record<string, unknown>>({});
const pending: Array<{ name: string; resolve(value: unknown): void; reject(value: unknown): void }> = [];

const harness: Harness = {
  log: [],
  exports: {},
  mount(name, given, recorders = {}) {
    const component = components[name];
    if (!component) throw new Error(`no component ${name}`);
    Object.assign(props, given);
    for (const [key, mode] of Object.entries(recorders)) {
      props[key] = (...args: unknown[]) => {
        harness.log.push({ name: key, args });
        if (mode === 'value') return undefined;
        return new Promise((resolve, reject) => pending.push({ name: key, resolve, reject }));
      };
    }
    const target = document.getElementById('app');
    if (!target) throw new Error('no #app');
    harness.exports = mount(component, { target, props }) as Harness['exports'];
  },
  set(key, value) {
    props[key] = value;
  },
  settle(name, outcome, value) {
    const index = pending.findIndex((call) => call.name === name);
    const call = pending.splice(index, 1)[0];
    if (!call) throw new Error(`no pending call of ${name}`);
    call[outcome](value);
  },
};

(globalThis as Record<string, unknown>)['harness'] = harness;
