import { render } from 'preact';
import { App } from './app/App';
import { PageController } from './app/controller';
import { registerReactions } from './app/reactions';
import { installErrorLoggers } from './page/errorlog';
import './app/app.css';

declare global {
  interface Window {
    // The window asks the page to save pending edits before it closes.
    pellinorFlush?: () => Promise<boolean>;
  }
}

installErrorLoggers();
const controller = new PageController();
registerReactions(controller.host);
window.pellinorFlush = () => controller.session.flush();
render(<App controller={controller} />, document.getElementById('app')!);
