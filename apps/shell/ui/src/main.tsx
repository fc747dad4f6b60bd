import { render } from 'preact';
import './styles.css';
import { App } from './shell/app';
import { ShellStore } from './shell/store';

const store = new ShellStore();
// The window program ends a while after the window is hidden; it reads the open section
// here first, so the next window opens where this one was.
(window as { __kvSection?: () => string }).__kvSection = () => store.section();
render(<App store={store} />, document.getElementById('root')!);
