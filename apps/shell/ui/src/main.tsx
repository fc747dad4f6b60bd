import { render } from 'preact';
import './styles.css';
import { followSection, sectionInAddress } from './shell/address';
import { App } from './shell/app';
import { ShellStore } from './shell/store';

const store = new ShellStore(sectionInAddress(location.search));
followSection(store);
render(<App store={store} />, document.getElementById('root')!);
