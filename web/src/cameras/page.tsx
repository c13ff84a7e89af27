import { useState } from 'preact/hooks';
import { ApiClient, isAccountChange, type CameraView } from '../api';
import { canOnCamera, hasPermission } from '../perm';
import { stateWord } from '../format';
import type { PageProps } from '../pages';
import { cameraDialogHost } from '../frame';
import { AddCameraDialog } from './add';
import { CameraDialog } from './dialog';
import { stateChip } from './model';
import './cameras.css';

import { message } from '../ui/action';
import { ErrorBanner } from '../ui/banner';

// The dialog opens from this list, the camera tree and the tiles of other
// pages. The frame imports the pages, so its host is set once the modules ran.
queueMicrotask(() => {
  cameraDialogHost.render = (p) => <CameraDialog {...p} />;
});

export function CamerasPage(props: PageProps) {
  const { user, cameras, refreshCameras, openCamera } = props;
  const [adding, setAdding] = useState(false);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState<CameraView | null>(null);
  const manage = hasPermission(user, 'camera.manage');
  const streaming = cameras.filter((c) => c.running && c.state === 'streaming').length;

  // Deleting also drops the camera's protection windows: it is confirmed first.
  const remove = async (c: CameraView) => {
    setConfirm(null);
    setBusy(true);
    setError('');
    try {
      await ApiClient.deleteCamera(c.id);
      refreshCameras();
    } catch (e) {
      if (!isAccountChange(e)) setError(message(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="cameras-page">
      <div class="toolbar">
        {manage && (
          <button class="primary" onClick={() => setAdding(true)}>
            + добавить камеру
          </button>
        )}
        <span class="dim">
          камер {cameras.length} · в эфире {streaming}
        </span>
      </div>
      <ErrorBanner text={error} />
      {confirm && (
        <div class="banner warn confirm" role="alertdialog">
          Удалить камеру «{confirm.name}»? Вместе с ней снимается защита её записей от удаления.
          <button class="danger" onClick={() => remove(confirm)}>
            Удалить «{confirm.name}»
          </button>
          <button onClick={() => setConfirm(null)}>Отмена</button>
        </div>
      )}
      {cameras.length === 0 ? (
        <div class="pad muted">Камер нет</div>
      ) : (
        <table class="grid cam-table">
          <thead>
            <tr>
              <th>Камера</th>
              <th>Состояние</th>
              <th>К/с</th>
              <th>Кбит/с</th>
              <th>Сегментов</th>
              <th>Переподкл.</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {cameras.map((c) => {
              const chip = stateChip(c.running, c.state, stateWord);
              return (
                <tr key={c.id} class="cam-row" data-camera={c.id} onClick={() => openCamera(c.id)}>
                  <td>
                    <div class="cam-name">{c.name}</div>
                    <div class="hint">{c.host}</div>
                  </td>
                  <td>
                    <span class={`chip ${chip.tone}`}>{chip.text}</span>
                  </td>
                  <td class="mono">{c.fps ? c.fps.toFixed(2) : '—'}</td>
                  <td class="mono">{c.kbps ? Math.round(c.kbps) : '—'}</td>
                  <td class="mono cam-segments">{c.segments}</td>
                  <td class="mono cam-reconnects">{c.reconnects}</td>
                  <td class="user-actions" onClick={(e) => e.stopPropagation()}>
                    <button onClick={() => openCamera(c.id)}>Настройки</button>
                    {manage && canOnCamera(user, 'camera.manage', c.id) && (
                      <button disabled={busy} onClick={() => setConfirm(c)}>
                        Удалить
                      </button>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {adding && <AddCameraDialog onClose={() => setAdding(false)} onAdded={refreshCameras} />}
    </div>
  );
}
