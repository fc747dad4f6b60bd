// The product mark: a white shield with a tick on a blue gradient square.
export function AppMark({ size }: { size?: 'lg' | 'xl' }) {
  return (
    <span class={size ? `kt-app-icon is-${size}` : 'kt-app-icon'} aria-hidden="true">
      <svg viewBox="0 0 70 75">
        <path
          fill="#fff"
          d="M35 2 6 12.5v22.3C6 53.4 18.3 68.7 35 73c16.7-4.3 29-19.6 29-38.2V12.5L35 2Z"
        />
        <path
          fill="none"
          stroke="#4f6bd8"
          stroke-width="6.5"
          stroke-linecap="round"
          stroke-linejoin="round"
          d="M22.5 38.5 31 47l17-18"
        />
      </svg>
    </span>
  );
}
