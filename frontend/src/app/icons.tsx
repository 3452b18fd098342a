// Small line icons drawn in the current text colour.
const common = {
  width: 14,
  height: 14,
  viewBox: '0 0 16 16',
  fill: 'none',
  stroke: 'currentColor',
  'stroke-width': 1.4,
  'stroke-linejoin': 'round' as const,
  'aria-hidden': true,
};

export const InboxIcon = () => (
  <svg {...common}>
    <path d="M2 9.5 4 3h8l2 6.5V13H2z" />
    <path d="M2 9.5h3.5l1 1.5h3l1-1.5H14" />
  </svg>
);

export const FolderIcon = ({ open }: { open: boolean }) =>
  open ? (
    <svg {...common}>
      <path d="M1.8 4.2V12.5h10.7l2-5.5H4.2l-2 5.5" />
      <path d="M1.8 12.5V3.5h4l1.3 1.3h5.2V7" />
    </svg>
  ) : (
    <svg {...common}>
      <path d="M1.8 3.5h4l1.3 1.3h7.1v7.7H1.8z" />
    </svg>
  );

export const ProjectIcon = () => (
  <svg {...common}>
    <path d="M1.8 3.5h4l1.3 1.3h7.1v7.7H1.8z" />
    <path d="M8 7v3.6M6.2 8.8h3.6" />
  </svg>
);

// Marks of the capture views, drawn here since emoji fonts are not everywhere.
export const LinkIcon = () => (
  <svg {...common} class="icon">
    <path d="M7 9l2-2" />
    <path d="M8.2 4.8l1.3-1.3a2.5 2.5 0 0 1 3.5 3.5l-1.8 1.8a2.5 2.5 0 0 1-3.5 0" />
    <path d="M7.8 11.2l-1.3 1.3a2.5 2.5 0 0 1-3.5-3.5l1.8-1.8a2.5 2.5 0 0 1 3.5 0" />
  </svg>
);

export const PauseIcon = () => (
  <svg {...common} class="icon" stroke-width={2}>
    <path d="M5.5 3.5v9M10.5 3.5v9" />
  </svg>
);

export const PlayIcon = () => (
  <svg {...common} class="icon" fill="currentColor">
    <path d="M5 3.2v9.6L12.6 8z" />
  </svg>
);

export const DuplicateIcon = () => (
  <svg {...common} class="icon">
    <path d="M2.5 2.5h8v8h-8z" />
    <path d="M5.5 13.5h8v-8" />
  </svg>
);
