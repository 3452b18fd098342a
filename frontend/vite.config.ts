import { defineConfig } from 'vite';

// The page is embedded into the program and served from "/": stable file names
// without hashes keep the embedded table small and predictable.
export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    sourcemap: false,
    // The editor's core (with the Markdown and HTML grammars) is one chunk, read
    // from the program itself; fenced-code languages load as chunks of their own.
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    // The colour test reads the style sheets as text.
    css: { include: [/\.css\?raw$/] },
  },
});
