import { mount } from 'svelte';
import './app.css';
import App from './views/App.svelte';

const target = document.getElementById('app');
if (!target) throw new Error('the page has no #app element');
mount(App, { target });
