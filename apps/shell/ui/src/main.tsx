import { render } from 'preact';
import './styles.css';
import { App } from './shell/app';
import { ShellStore } from './shell/store';

render(<App store={new ShellStore()} />, document.getElementById('root')!);
