import { Header } from '../components/Header';

export function Settings(_props: Record<string, unknown>) {
  return <Header title="Settings" />;
}
