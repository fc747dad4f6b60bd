// Rows and links that are not buttons still act like one: a tab stop, role "button",
// and Enter or Space activate them.

export interface ClickableProps {
  role: 'button';
  tabIndex: number;
  'aria-label'?: string;
  onClick: () => void;
  onKeyDown: (e: KeyboardEvent) => void;
}

export function clickable(onActivate: () => void, label?: string): ClickableProps {
  return {
    role: 'button',
    tabIndex: 0,
    'aria-label': label,
    onClick: () => onActivate(),
    onKeyDown: (e: KeyboardEvent) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        onActivate();
      }
    },
  };
}
