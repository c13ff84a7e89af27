import { render } from 'preact';
import { App } from './app';
import { CrashScreen } from './crash';
import './style.css';

// A file dropped anywhere must not make the browser leave the page.
window.addEventListener('dragover', (e) => e.preventDefault());
window.addEventListener('drop', (e) => e.preventDefault());

render(
  <CrashScreen>
    <App />
  </CrashScreen>,
  document.getElementById('root')!,
);
