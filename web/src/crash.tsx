import { Component, type ComponentChildren } from 'preact';

interface Props {
  children: ComponentChildren;
}
interface State {
  error: unknown;
}

// A fault while drawing replaces the page, so an operator is never left
// looking at a half-drawn screen that passes for a working one.
export class CrashScreen extends Component<Props, State> {
  state: State = { error: null };

  componentDidCatch(error: unknown) {
    console.error('сбой интерфейса', error);
    this.setState({ error });
  }

  render() {
    if (this.state.error === null) return this.props.children;
    const text = this.state.error instanceof Error ? this.state.error.message : String(this.state.error);
    return (
      <div class="crash">
        <h1>Сбой интерфейса</h1>
        <p>Не удалось отобразить интерфейс. После восстановления проверьте состояние камер и записи.</p>
        <pre class="mono">{text}</pre>
        <div class="row">
          <button class="primary" onClick={() => window.location.reload()}>
            Перезагрузить
          </button>
          <button onClick={() => this.setState({ error: null })}>Продолжить</button>
        </div>
      </div>
    );
  }
}
