import type { ComponentType } from 'preact';
import type { CameraView, User } from './api';
import type { Mode } from './route';
import type { TreeMode } from './tree';

// What every page receives from the frame.
export interface PageProps {
  user: User;
  cameras: CameraView[];
  section: string;
  clientSettings: { substreamThresholdCells: number; osdCorner: string };
  // The settings registry and the schedules, read every minute (null until read).
  params: unknown;
  schedules: unknown;
  refreshCameras: () => void;
  openCamera: (id: string) => void;
  openArchiveAt: (camera: string, at: Date) => void;
  jump: ArchiveJump | null;
  setTree: (t: TreeMode | null) => void;
}

export interface ArchiveJump {
  camera: string;
  at: Date;
  seq: number;
}

// Pages register here; a mode without a page shows an empty stage.
export const pages: Partial<Record<Mode, ComponentType<PageProps>>> = {};

// Page registrations, one line each.
import { LivePage } from './live/page';
pages.live = LivePage;
import { EventsPage } from './events/page';
pages.events = EventsPage;
import { UsersPage } from './users/page';
pages.users = UsersPage;
import { SettingsPage } from './settings/page';
pages.settings = SettingsPage;
import { CamerasPage } from './cameras/page';
pages.cameras = CamerasPage;
import { ArchiveMode } from './archive/page';
pages.archive = ArchiveMode;
