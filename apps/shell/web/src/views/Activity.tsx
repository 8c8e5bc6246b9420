import { Header } from '../components/Header';

export function Activity(_props: Record<string, unknown>) {
  return <Header title="Activity" />;
}
