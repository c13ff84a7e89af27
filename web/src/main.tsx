import { render } from 'preact';
import { App } from './app';
import { CrashScreen } from './crash';
import { onAccountChange } from './account';
import { liveSocket } from './livesocket';
import './style.css';

// A file dropped anywhere must not make the browser leave the page.
window.addEventListener('dragover', (e) => e.preventDefault());
window.addEventListener('drop', (e) => e.preventDefault());

// Another account must not keep the previous one's streams.
onAccountChange(() => liveSocket.reset());

render(
  <CrashScreen>
    <App />
  </CrashScreen>,
  document.getElementById('root')!,
);
