import { render } from 'preact';
import { App } from './app/App';
import { deliverPendingEvents } from './ipc';
import './theme.css';

const root = document.getElementById('root');
if (root) render(<App />, root);
// The frame listens from its first drawing, which render has done by now.
deliverPendingEvents();
