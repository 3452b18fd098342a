import { defineConfig } from 'vite';

// The page is embedded into the program and served from "/". Files under
// assets/ carry a content hash in their name, so they can be cached for good.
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
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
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
