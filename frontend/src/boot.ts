// The page's entry: the start-up's first reads go out before the rest of the
// page's script is evaluated.
import { bootPage } from './app/early';

void bootPage(() => import('./main'));
