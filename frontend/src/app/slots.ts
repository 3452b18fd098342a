// The components that fill the editor area and the first-run views over it.
export { EditorHost } from '../editor/EditorHost';
export { ReadPane } from '../read/ReadPane';
export { SetupViews } from '../setup/SetupViews';
