// The page's entry: the start-up's first reads go out before the rest of the
// page's script is fetched and evaluated.
import { askStartupAhead } from './app/early';

void askStartupAhead();
void import('./main');
