import type { ComponentChildren, JSX } from 'preact';

export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger';

interface ButtonProps extends Omit<JSX.ButtonHTMLAttributes<HTMLButtonElement>, 'size'> {
  variant?: ButtonVariant;
  size?: 'large' | 'small';
  block?: boolean;
  children: ComponentChildren;
}

export function Button({ variant = 'secondary', size, block, children, class: extra, ...rest }: ButtonProps) {
  const classes = ['qv-btn', `is-${variant}`];
  if (size) classes.push(`is-${size}`);
  if (block) classes.push('is-block');
  if (typeof extra === 'string') classes.push(extra);
  return (
    <button type="button" class={classes.join(' ')} {...rest}>
      {children}
    </button>
  );
}
